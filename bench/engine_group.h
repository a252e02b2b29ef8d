// The engine on K loop threads, as the benchmark runs it. The group runs
// its engines' own loops on threads of its own and measures every thread
// started since it was made; make_engines is the one place that chooses
// the form: one engine whose Options::threads spreads the units over K
// loops (the group's thread running the first), or K single-loop engines
// with unit i on engine i % K.
#ifndef KARVEL_BENCH_ENGINE_GROUP_H
#define KARVEL_BENCH_ENGINE_GROUP_H

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "karvel/engine.hpp"
#include "thread_meter.h"

namespace bench {

class EngineGroup {
public:
    EngineGroup(int threads, const karvel::engine::Options &options) : before_(thread_ids()) {
        for (int k = 0; k < threads; k++) {
            auto l = std::make_unique<Loop>();
            l->engine = std::make_unique<karvel::engine::Engine>(l->io, options);
            loops_.push_back(std::move(l));
        }
    }
    ~EngineGroup() {
        for (auto &l : loops_) {
            l->guard.reset();
            l->io.stop();
        }
        for (auto &l : loops_)
            if (l->thread.joinable()) l->thread.join();
        for (auto &l : loops_) l->engine.reset(); // no loop runs: this thread may
    }
    EngineGroup(const EngineGroup &) = delete;
    EngineGroup &operator=(const EngineGroup &) = delete;

    int engine_count() const { return (int)loops_.size(); }
    // Before start() only.
    void add_unit(int i, karvel::engine::UnitConfig config) { engine_of(i).add_unit(std::move(config)); }
    karvel::engine::Engine &engine_of(int i) { return *loops_[(size_t)i % loops_.size()]->engine; }

    // The loops run on their threads until the end; every thread started
    // since the construction (the engines' own too) is measured.
    void start() {
        std::vector<std::future<void>> running;
        for (auto &l : loops_) {
            auto ready = std::make_shared<std::promise<void>>();
            running.push_back(ready->get_future());
            l->guard.emplace(l->io.get_executor());
            l->thread = std::thread([loop = l.get(), ready] {
                ready->set_value();
                loop->io.run();
            });
        }
        for (auto &f : running) f.wait();
        meters_ = std::make_unique<ThreadMeters>(threads_since(before_, thread_ids()));
    }

    ThreadCosts costs() const { return meters_->read(); } // after start()
    int measured_threads() const { return meters_->count(); }

private:
    struct Loop {
        boost::asio::io_context io;
        std::unique_ptr<karvel::engine::Engine> engine;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
        std::thread thread;
    };
    std::vector<pid_t> before_; // the process's threads before the engines
    std::vector<std::unique_ptr<Loop>> loops_;
    std::unique_ptr<ThreadMeters> meters_;
};

// The engine on `threads` loop threads: its own Options::threads.
inline std::unique_ptr<EngineGroup> make_engines(int threads, karvel::engine::Options options) {
    options.threads = (unsigned)threads;
    return std::make_unique<EngineGroup>(1, options);
}

} // namespace bench

#endif
