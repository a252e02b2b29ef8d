// The floor the engine is measured against: the engine's exchange made by
// hand in the least work, with no library and no Asio. Each loop is one
// thread and one epoll set; a round starts every unit of its share at once
// (a non-blocking connect), sends the scan's records once connected, reads
// the reply until complete and closes, in 7 system calls an exchange
// (socket, connect, epoll_ctl, send, recv, shutdown, close) beside the
// epoll_waits the loop shares among them. A pool runs K such loops.
#ifndef KARVEL_BENCH_FLOOR_H
#define KARVEL_BENCH_FLOOR_H

#include <netinet/in.h>
#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "thread_meter.h"

namespace bench {

struct FloorRound {
    double ms = 0;  // from the start of the round to the last close
    int failed = 0; // exchanges that did not end with the whole reply
    int exchanges = 0;
};

class FloorPool {
public:
    // Unit i goes to loop i % threads, as the engines share them.
    FloorPool(const std::vector<sockaddr_in> &units, int threads);
    ~FloorPool();
    FloorPool(const FloorPool &) = delete;
    FloorPool &operator=(const FloorPool &) = delete;

    FloorRound round();                                   // one exchange with every unit
    ThreadCosts costs() const { return meters_->read(); } // of every loop thread together

private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::unique_ptr<ThreadMeters> meters_;
    std::mutex lock_;
    std::condition_variable cv_;
    uint64_t generation_ = 0; // lock_: a new round to run
    int running_ = 0;         // lock_: loops still in the round
    bool stopping_ = false;   // lock_
    Clock::time_point started_;
    void serve(Loop &loop);
};

} // namespace bench

#endif
