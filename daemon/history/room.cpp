#include "room.h"

namespace karveld::history {

HistoryRoom::HistoryRoom(Daemon &daemon)
    : daemon_(daemon), loop_(daemon.loop), engine_(daemon.engine), log_(daemon.log), section_(daemon.config.history) {}

void HistoryRoom::start() {
    Options o;
    o.path = section_.path;
    o.keep_days = section_.keep_days;
    o.log = &log_;
    store_ = std::make_unique<Store>(loop_, o);
    subscription_ = store_->follow(engine_);
    daemon_.history = store_.get();
    log_.inf("history: " + section_.path + ", kept " + std::to_string(section_.keep_days) + " days");
}

void HistoryRoom::stop(std::function<void()> done) {
    subscription_.reset();
    if (!store_) return done();
    // A failure is logged by the store; what is left is tried once more as it closes.
    store_->flush([done = std::move(done)](bool) { done(); });
}

// Every [history] setting waits for a restart.
void HistoryRoom::reload(const Config &) {}

} // namespace karveld::history
