#include "room.h"

namespace karveld {

HistoryRoom::HistoryRoom(boost::asio::io_context &loop, engine::Engine &engine, const Config &config, Log &log)
    : loop_(loop), engine_(engine), log_(log), section_(config.history) {}

void HistoryRoom::start() {
    karvel::history::Options o;
    o.path = section_.path;
    o.keep_days = section_.keep_days;
    o.log = [this](int level, const std::string &line) { log_.write(static_cast<Log::Level>(level), line); };
    store_ = std::make_unique<karvel::history::Store>(loop_, o);
    subscription_ = store_->follow(engine_);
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

} // namespace karveld
