#include "descriptors.h"

#include <sys/resource.h>

#include "karvel/engine.hpp"

namespace karveld {

std::string raise_descriptor_limit() { return engine::raise_file_limit(); }

std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

std::size_t client_budget(std::uint64_t limit, std::size_t units) {
    std::uint64_t reserve = DESCRIPTORS_RESERVED + static_cast<std::uint64_t>(units) * DESCRIPTORS_PER_UNIT;
    if (limit <= reserve) return 0;
    std::uint64_t left = limit - reserve;
    return left > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(left);
}

std::size_t client_share(const Config &config, std::uint64_t limit) {
    std::size_t rooms = (config.web.enabled ? 1 : 0) + (config.modbus.enabled ? 1 : 0);
    return client_budget(limit, config.units.size()) / (rooms ? rooms : 1);
}

} // namespace karveld
