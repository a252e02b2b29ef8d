#include "storage_thread.h"

namespace karveld {

StorageThread::StorageThread(boost::asio::io_context &loop) : loop_(loop), thread_([this] { serve(); }) {}

StorageThread::~StorageThread() { finish(); }

void StorageThread::push(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::size_t StorageThread::waiting() const {
    std::lock_guard lock(mutex_);
    return jobs_.size() + (running_ ? 1 : 0);
}

void StorageThread::finish() {
    if (!thread_.joinable()) return;
    alive_.reset();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StorageThread::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        running_ = false;
    }
}

} // namespace karveld
