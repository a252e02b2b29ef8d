// What a set of threads has spent, read from another thread: CPU time
// (user and system), the system calls they entered (the kernel's
// raw_syscalls:sys_enter tracepoint, counted per thread by perf events)
// and their heap allocations (alloc_count.cpp). Threads are named by their
// kernel ids, so a loop's threads can be found however the code under
// test starts them.
#ifndef KARVEL_BENCH_THREAD_METER_H
#define KARVEL_BENCH_THREAD_METER_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

struct ThreadCosts {
    double cpu_us = 0;             // user + system, to the nanosecond
    double user_us = 0;            // of it in user space (at the clock tick's grain)
    double system_us = 0;          // and in the kernel
    int64_t syscalls = 0;          // -1: not countable here
    int64_t allocations = 0; // malloc, calloc, realloc and the aligned forms
};
ThreadCosts operator-(const ThreadCosts &a, const ThreadCosts &b);

// The ids of this process's threads now.
std::vector<pid_t> thread_ids();
// Those of `now` that are not in `before`.
std::vector<pid_t> threads_since(const std::vector<pid_t> &before, const std::vector<pid_t> &now);

class ThreadMeters {
public:
    explicit ThreadMeters(std::vector<pid_t> threads);
    ~ThreadMeters();
    ThreadMeters(const ThreadMeters &) = delete;
    ThreadMeters &operator=(const ThreadMeters &) = delete;

    ThreadCosts read() const; // the threads' sums so far
    int count() const { return (int)threads_.size(); }

private:
    std::vector<pid_t> threads_;
    std::vector<int> syscall_fds_; // -1 where not countable
};

// Why system calls are not counted ("" when they are), for the report.
std::string syscall_counting_problem();

} // namespace bench

#endif
