// A thread of its own for one SQLite file, so that the loop never waits
// for a disk or a lock: jobs run there one at a time in the order given,
// and each one's result is posted back to the loop. The history and the
// state store each have one, so that a lock held on one file never holds
// up the other's writes. The queue is bounded by its users: each keeps at
// most one write waiting, and the history caps the queries it lets wait.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace karveld {

class StorageThread {
public:
    explicit StorageThread(boost::asio::io_context &loop);
    ~StorageThread(); // finish()
    StorageThread(const StorageThread &) = delete;
    StorageThread &operator=(const StorageThread &) = delete;

    // Queues work() for the thread; done(result) then runs in the loop,
    // unless finish() has begun by then. Loop thread.
    template <class Work, class Done> void run(Work work, Done done) {
        push([this, alive = std::weak_ptr<int>(alive_), work = std::move(work), done = std::move(done)]() mutable {
            auto result = work();
            // Posted even when finished, so that done is destroyed in the
            // loop's thread, never in this one.
            boost::asio::post(loop_,
                              [alive = std::move(alive), done = std::move(done), result = std::move(result)]() mutable {
                                  if (!alive.expired()) done(std::move(result));
                              });
        });
    }
    // Jobs queued and not yet finished (the one running included).
    std::size_t waiting() const;
    // Runs what is queued, then ends the thread; no done runs after it
    // has begun. For the stop, after the loop has run for the last time.
    void finish();

private:
    void push(std::function<void()> job);
    void serve();

    boost::asio::io_context &loop_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false, stopping_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::thread thread_;
};

} // namespace karveld
