// The process's open files: every unit holds one socket during its
// exchange, so many units need the soft limit raised to the hard one.
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "shards.hpp"

namespace karvel::engine {

namespace {

std::uint64_t figure(rlim_t value) { return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value); }

} // namespace

std::string raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::strerror(errno);
    if (limit.rlim_cur == limit.rlim_max) return "";
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return "the soft limit " + std::to_string(soft) + " stays: " + std::strerror(errno);
    return "";
}

FileLimits file_limits() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {UINT64_MAX, UINT64_MAX};
    return {figure(limit.rlim_cur), figure(limit.rlim_max)};
}

} // namespace karvel::engine
