// The workers that serve accepted connections, and the queue of requests
// that other threads hand to the server thread.
#include <unistd.h>

#include "unit_impl.h"

namespace karvel_sim {

void Unit::Impl::spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu);
    jobs.push_back(std::move(fn));
    if (idle_workers >= (int)jobs.size()) job_cv.notify_one();
    else workers.emplace_back([this] { worker_main(); });
}

void Unit::Impl::worker_main() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        idle_workers++;
        job_cv.wait(lock, [&] { return !jobs.empty() || stopping; });
        idle_workers--;
        if (jobs.empty()) return; // stopping
        std::function<void()> fn = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        fn(); // a stopping unit's connections end at once
        lock.lock();
    }
}

void Unit::Impl::run_requests() {
    for (;;) {
        std::shared_ptr<Request> r;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (requests.empty()) return;
            r = requests.front();
            requests.pop_front();
        }
        r->fn();
        std::lock_guard<std::mutex> lock(mu);
        r->done = true;
        cv.notify_all();
    }
}

// Socket changes happen on the server thread, which lives in the unit's
// namespace. While the unit stops, a request not yet taken is withdrawn.
bool Unit::Impl::in_server(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu);
    if (!started || !start_error.empty() || stopping) return false;
    if (std::this_thread::get_id() == server_id) {
        lock.unlock();
        fn();
        return true;
    }
    auto r = std::make_shared<Request>();
    r->fn = std::move(fn);
    requests.push_back(r);
    char c = 'r';
    if (write(request_pipe[1], &c, 1) < 0) {
    }
    cv.wait(lock, [&] { return r->done || stopping; });
    if (r->done) return true;
    for (auto it = requests.begin(); it != requests.end(); ++it)
        if (*it == r) {
            requests.erase(it);
            return false;
        }
    cv.wait(lock, [&] { return r->done; }); // taken: the server is running it
    return true;
}

} // namespace karvel_sim
