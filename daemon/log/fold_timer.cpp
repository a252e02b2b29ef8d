#include "fold_timer.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace karveld {

struct FoldTimer::State : std::enable_shared_from_this<FoldTimer::State> {
    State(boost::asio::io_context &l, Log &g) : loop(l), log(g), timer(l) {}

    // The timer runs for the earliest end there is; a later one waits its turn.
    void arm(Log::TimePoint end) {
        if (end >= armed) return;
        armed = end;
        timer.expires_at(end);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->armed = Log::TimePoint::max();
            if (auto next = self->log.end_windows()) self->arm(*next);
        });
    }

    boost::asio::io_context &loop;
    Log &log;
    boost::asio::steady_timer timer;
    Log::TimePoint armed = Log::TimePoint::max();
};

FoldTimer::FoldTimer(boost::asio::io_context &loop, Log &log) : state_(std::make_shared<State>(loop, log)) {
    // Lines may be logged from other threads: the timer is armed in the loop.
    log.on_window([weak = std::weak_ptr<State>(state_)](Log::TimePoint end) {
        auto self = weak.lock();
        if (!self) return;
        boost::asio::post(self->loop, [weak, end] {
            if (auto s = weak.lock()) s->arm(end);
        });
    });
}

FoldTimer::~FoldTimer() {
    state_->log.on_window(nullptr);
    state_->log.end_all_windows();
}

} // namespace karveld
