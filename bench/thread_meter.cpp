#include "thread_meter.h"

#include <dirent.h>
#include <errno.h>
#include <linux/perf_event.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "alloc_count.h"

namespace bench {

namespace {

// The tracepoint's id, from tracefs where it is mounted; -1 when absent.
long sys_enter_id() {
    for (const char *path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
        FILE *f = fopen(path, "r");
        if (!f) continue;
        long id = -1;
        if (fscanf(f, "%ld", &id) != 1) id = -1;
        fclose(f);
        if (id >= 0) return id;
    }
    return -1;
}

std::string problem; // why system calls are not counted
std::mutex problem_lock;

void note_problem(const std::string &why) {
    std::lock_guard<std::mutex> g(problem_lock);
    if (problem.empty()) problem = why;
}

// A counter of the system calls thread `tid` enters, or -1.
int open_syscall_counter(pid_t tid) {
    long id = sys_enter_id();
    if (id < 0) {
        note_problem("no raw_syscalls:sys_enter tracepoint (tracefs not mounted at /sys/kernel/tracing)");
        return -1;
    }
    perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = (unsigned long long)id;
    int fd = (int)syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) note_problem(std::string("perf_event_open: ") + strerror(errno));
    return fd;
}

// The CPU-time clock of a thread of this process, as the kernel numbers
// them (what pthread_getcpuclockid gives).
clockid_t thread_clock(pid_t tid) { return (clockid_t)((~(unsigned)tid << 3) | 6); }

// utime and stime of /proc/self/task/TID/stat, from clock ticks.
bool task_times(pid_t tid, double *user_us, double *system_us) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    FILE *f = fopen(path, "r");
    if (!f) return false;
    char line[1024];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!ok) return false;
    const char *after_name = strrchr(line, ')'); // the name may hold spaces
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    if (!after_name ||
        sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return false;
    const double tick_us = 1e6 / (double)sysconf(_SC_CLK_TCK);
    *user_us += (double)utime * tick_us;
    *system_us += (double)stime * tick_us;
    return true;
}

} // namespace

ThreadCosts operator-(const ThreadCosts &a, const ThreadCosts &b) {
    ThreadCosts d;
    d.cpu_us = a.cpu_us - b.cpu_us;
    d.user_us = a.user_us - b.user_us;
    d.system_us = a.system_us - b.system_us;
    d.syscalls = a.syscalls < 0 || b.syscalls < 0 ? -1 : a.syscalls - b.syscalls;
    d.allocations = a.allocations - b.allocations;
    return d;
}

std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids;
    DIR *d = opendir("/proc/self/task");
    if (!d) return ids;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ids.push_back((pid_t)atoi(e->d_name));
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<pid_t> threads_since(const std::vector<pid_t> &before, const std::vector<pid_t> &now) {
    std::vector<pid_t> fresh;
    for (pid_t t : now)
        if (std::find(before.begin(), before.end(), t) == before.end()) fresh.push_back(t);
    return fresh;
}

ThreadMeters::ThreadMeters(std::vector<pid_t> threads) : threads_(std::move(threads)) {
    for (pid_t t : threads_) syscall_fds_.push_back(open_syscall_counter(t));
}

ThreadMeters::~ThreadMeters() {
    for (int fd : syscall_fds_)
        if (fd >= 0) close(fd);
}

ThreadCosts ThreadMeters::read() const {
    ThreadCosts c;
    for (size_t k = 0; k < threads_.size(); k++) {
        timespec t{};
        if (clock_gettime(thread_clock(threads_[k]), &t) == 0)
            c.cpu_us += (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
        task_times(threads_[k], &c.user_us, &c.system_us);
        uint64_t count = 0;
        if (c.syscalls >= 0 && syscall_fds_[k] >= 0 &&
            ::read(syscall_fds_[k], &count, sizeof count) == (ssize_t)sizeof count)
            c.syscalls += (int64_t)count;
        else c.syscalls = -1;
        c.allocations += allocations_of(threads_[k]);
    }
    return c;
}

std::string syscall_counting_problem() {
    std::lock_guard<std::mutex> g(problem_lock);
    return problem;
}

} // namespace bench
