#include "bench_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "unit.h"

namespace bench {

namespace {

void put_records(std::vector<uint8_t> *bytes, const std::vector<int> &states) {
    for (int s : states) {
        const uint8_t record[9] = {27, 3, 0, 0, 0, (uint8_t)s, 0, 0, 0};
        bytes->insert(bytes->end(), record, record + 9);
    }
}

std::vector<int> output_states(int value, bool write_outputs) {
    std::vector<int> states;
    for (int i = 0; i < 7; i++) {
        states.push_back(2 + ((value >> i) & 1));
        states.push_back(0);
    }
    states.insert(states.end(), {write_outputs ? 3 : 2, 1, 0});
    return states;
}

sockaddr_in pin_address(const char *ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(karvel_sim::PIN_PORT);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

} // namespace

Stats summarize(std::vector<double> samples) {
    if (samples.empty()) return {0, 0, 0};
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    return {samples[n / 2], samples[std::min(n - 1, n * 99 / 100)], samples[n - 1]};
}

std::vector<uint8_t> output_records(int value) {
    std::vector<uint8_t> bytes;
    put_records(&bytes, output_states(value, true));
    return bytes;
}

std::vector<uint8_t> scan_records(int value, bool write_outputs) {
    std::vector<uint8_t> bytes;
    put_records(&bytes, {2, 1, 0});
    put_records(&bytes, output_states(value, write_outputs));
    return bytes;
}

bool raw_exchange(const char *ip, const std::vector<uint8_t> &records, size_t expect) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = pin_address(ip);
    bool ok = fd >= 0 && connect(fd, (sockaddr *)&sa, sizeof sa) == 0 &&
              send(fd, records.data(), records.size(), MSG_NOSIGNAL) == (ssize_t)records.size();
    char reply[112];
    size_t got = 0;
    while (ok && got < expect) {
        ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) ok = false;
        else got += (size_t)n;
    }
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    return ok && got == expect;
}

RawServer::~RawServer() {
    if (thread_.joinable()) {
        char c = 's';
        if (write(stop_pipe_[1], &c, 1) < 0) {
        }
        thread_.join();
    }
    for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

bool RawServer::start(const char *ip, std::string *error) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = pin_address(ip);
    if (pipe(stop_pipe_) != 0 || bind(listener_, (sockaddr *)&sa, sizeof sa) != 0 || listen(listener_, 64) != 0) {
        *error = std::string("raw server at ") + ip + ": " + strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void RawServer::run() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        uint8_t buf[4096], reply[sizeof buf / 9 * 5 + 5];
        size_t pending = 0; // bytes of a record split across reads
        for (;;) {
            ssize_t n = recv(fd, buf + pending, sizeof buf - pending, 0);
            if (n <= 0) break;
            size_t have = pending + (size_t)n, records = have / 9;
            for (size_t k = 0; k < records; k++) {
                memset(reply + 5 * k, 0, 5);
                reply[5 * k] = buf[9 * k];
            }
            if (records && send(fd, reply, 5 * records, MSG_NOSIGNAL) != (ssize_t)(5 * records)) break;
            pending = have - 9 * records;
            memmove(buf, buf + 9 * records, pending);
        }
        close(fd);
    }
}

// A number field of /proc/self/status ("VmRSS", "Threads"), or -1.
static long status_field(const char *name) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t length = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, length) == 0 && line[length] == ':' && sscanf(line + length + 1, "%ld", &value) == 1)
            break;
    fclose(f);
    return value;
}

long resident_kb() { return status_field("VmRSS"); }

int thread_count() { return (int)status_field("Threads"); }

void raise_file_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

double thread_cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

} // namespace bench
