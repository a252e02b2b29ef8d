#include "floor.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "pins/sequences.h"

namespace bench {

namespace {

enum { SCAN_BYTES = SCAN_RECORDS * 9, REPLY_BYTES = SCAN_RECORDS * 5, WAIT_MS = 5000, EVENTS = 256 };

struct Slot {
    int fd = -1;
    int received = 0;
    bool sent = false;
};

void end(Slot &s) {
    shutdown(s.fd, SHUT_RDWR);
    close(s.fd);
    s.fd = -1;
}

} // namespace

struct FloorPool::Loop {
    std::vector<sockaddr_in> units;
    std::vector<Slot> slots;
    unsigned char records[SCAN_BYTES];
    unsigned char replies[REPLY_BYTES + 16];
    int epoll_fd = -1;
    pid_t tid = 0;
    std::thread thread;
    FloorRound result;
    Clock::time_point finished;

    // One exchange with each unit at once; the count of failures.
    int round() {
        int open = 0, failed = 0;
        for (size_t i = 0; i < units.size(); i++) {
            Slot &s = slots[i];
            s = Slot();
            s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (s.fd < 0) {
                failed++;
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.u32 = (uint32_t)i;
            bool ok = (connect(s.fd, (const sockaddr *)&units[i], sizeof units[i]) == 0 || errno == EINPROGRESS) &&
                      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s.fd, &ev) == 0;
            if (!ok) {
                end(s);
                failed++;
                continue;
            }
            open++;
        }
        epoll_event events[EVENTS];
        while (open > 0) {
            int n = epoll_wait(epoll_fd, events, EVENTS, WAIT_MS);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break; // the rest timed out
            for (int k = 0; k < n; k++) {
                Slot &s = slots[events[k].data.u32];
                if (s.fd < 0) continue;
                const uint32_t e = events[k].events;
                bool done = false, ok = true;
                if (!s.sent) {
                    if (e & (EPOLLERR | EPOLLHUP)) ok = false;
                    else if (e & EPOLLOUT) {
                        ok = send(s.fd, records, SCAN_BYTES, MSG_NOSIGNAL) == SCAN_BYTES;
                        s.sent = true;
                    }
                }
                if (ok && s.sent && (e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) {
                    // A read shorter than the room left has drained the
                    // socket: the next bytes bring a new edge.
                    const int room = (int)sizeof replies - s.received;
                    ssize_t got = recv(s.fd, replies + s.received, (size_t)room, 0);
                    if (got > 0) {
                        s.received += (int)got;
                        if (s.received >= REPLY_BYTES) {
                            done = true;
                            ok = s.received == REPLY_BYTES;
                        }
                    } else if (got == 0 || errno != EAGAIN) ok = false;
                }
                if (done || !ok) {
                    end(s);
                    open--;
                    if (!ok) failed++;
                }
            }
        }
        for (Slot &s : slots)
            if (s.fd >= 0) {
                end(s);
                failed++;
            }
        return failed;
    }
};

FloorPool::FloorPool(const std::vector<sockaddr_in> &units, int threads) {
    for (int k = 0; k < threads; k++) {
        auto loop = std::make_unique<Loop>();
        for (size_t i = (size_t)k; i < units.size(); i += (size_t)threads) loop->units.push_back(units[i]);
        loop->slots.resize(loop->units.size());
        Pin_Scan_Sequence(loop->records, 0, 0);
        loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        loops_.push_back(std::move(loop));
    }
    std::unique_lock<std::mutex> g(lock_);
    running_ = threads;
    for (auto &loop : loops_) loop->thread = std::thread([this, l = loop.get()] { serve(*l); });
    cv_.wait(g, [&] { return running_ == 0; }); // every loop has its id
    std::vector<pid_t> ids;
    for (auto &loop : loops_) ids.push_back(loop->tid);
    meters_ = std::make_unique<ThreadMeters>(ids);
}

FloorPool::~FloorPool() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto &loop : loops_) {
        loop->thread.join();
        close(loop->epoll_fd);
    }
}

void FloorPool::serve(Loop &loop) {
    loop.tid = gettid();
    std::unique_lock<std::mutex> g(lock_);
    uint64_t seen = generation_;
    if (--running_ == 0) cv_.notify_all();
    for (;;) {
        cv_.wait(g, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        g.unlock();
        loop.result.failed = loop.round();
        loop.result.exchanges = (int)loop.units.size();
        loop.finished = Clock::now();
        g.lock();
        if (--running_ == 0) cv_.notify_all();
    }
}

FloorRound FloorPool::round() {
    std::unique_lock<std::mutex> g(lock_);
    running_ = (int)loops_.size();
    generation_++;
    started_ = Clock::now();
    cv_.notify_all();
    cv_.wait(g, [&] { return running_ == 0; });
    FloorRound r;
    Clock::time_point last = started_;
    for (auto &loop : loops_) {
        r.failed += loop->result.failed;
        r.exchanges += loop->result.exchanges;
        last = std::max(last, loop->finished);
    }
    r.ms = micros(started_, last) / 1000;
    return r;
}

} // namespace bench
