// Commands: posted from any thread into their unit's queue, which goes
// ahead of its polls; each is answered exactly once.
#include <boost/asio/post.hpp>

#include "core.hpp"

namespace karvel::engine {

void answer(Command &command, const CommandResult &result) {
    CommandDone done = std::move(command.done);
    command.done = nullptr;
    if (done) done(result);
}

void answer(Command &command, int code) {
    CommandResult result;
    result.result = code;
    answer(command, result);
}

namespace {

// Carries a posted command's callback: when the loop drops the handler
// without running it (destroyed while stopped), the command still gets
// its answer. Held in the posted handler itself, so that a post makes no
// allocation beyond the handler's own (which Asio recycles).
struct Posted {
    Command command;
    explicit Posted(Command c) : command(std::move(c)) {}
    Posted(Posted &&other) noexcept : command(std::move(other.command)) { other.command.done = nullptr; }
    Posted(const Posted &) = delete;
    Posted &operator=(const Posted &) = delete;
    Posted &operator=(Posted &&) = delete;
    ~Posted() { answer(command, ENGINE_STOPPED); }

    // The command, out of the carrier: its answer is the receiver's now.
    Command take() {
        Command c = std::move(command);
        command.done = nullptr;
        return c;
    }
};

} // namespace

void Core::post(const std::string &id, Command command, Wait wait) {
    asio::post(loop, [weak = weak_from_this(), id, posted = Posted(std::move(command)), wait]() mutable {
        auto c = weak.lock();
        if (!c) return; // ~Posted answers
        c->enqueue(id, posted.take(), wait);
    });
}

// Answers a command that cannot run, in the loop's thread.
void Core::post_failure(Command command, int code) {
    asio::post(loop, [posted = Posted(std::move(command)), code]() mutable {
        Command c = posted.take();
        answer(c, code);
    });
}

void Core::post_work(Command command, std::function<void(Core &, Command &)> work) {
    asio::post(loop, [weak = weak_from_this(), posted = Posted(std::move(command)), work = std::move(work)]() mutable {
        auto c = weak.lock();
        if (!c) return; // ~Posted answers
        if (c->stopped) return answer(posted.command, ENGINE_STOPPED);
        work(*c, posted.command); // what it leaves unanswered, ~Posted answers
    });
}

void Core::enqueue(const std::string &id, Command command, Wait wait) {
    auto u = find(id);
    if (stopped) return answer(command, ENGINE_STOPPED);
    if (!u) return answer(command, ENGINE_UNKNOWN_UNIT);
    const bool channel_job = command.job == Job::channels || command.job == Job::pulse;
    if (channel_job && u->state.known && (command.mask & u->state.photocouplers))
        return answer(command, ENGINE_NOT_A_RELAY);
    if (u->queue.size() >= Engine::queue_cap) return answer(command, ENGINE_BUSY);
    auto now = Clock::now();
    if (u->offline) {
        if (!wait.waits()) return answer(command, ENGINE_UNIT_OFFLINE);
        // A caller who waits gets an attempt now, not at the backoff's next.
        u->next_attempt = now;
    }
    if (wait.waits()) command.deadline = now + std::min(wait.length(), Engine::longest_wait);
    const auto deadline = command.deadline;
    u->queue.push_back(std::move(command));
    if (wait.waits()) arm_expiry(u, deadline);
    u->wake.cancel();
}

// One timer per unit, set to the earliest deadline of its queue: a waiting
// command is answered when its wait runs out, whatever the unit is doing
// (an exchange, a retry, a search), and nothing of it stays once answered.
void Core::arm_expiry(const std::shared_ptr<Unit> &u, Clock::time_point deadline) {
    if (deadline >= u->expiry.expiry()) return;
    u->expiry.expires_at(deadline);
    std::weak_ptr<Core> weak_core = weak_from_this();
    std::weak_ptr<Unit> weak_unit = u;
    u->expiry.async_wait([weak_core, weak_unit](const boost::system::error_code &ec) {
        auto c = weak_core.lock();
        auto unit = weak_unit.lock();
        if (ec || !c || !unit || c->stopped || unit->removed) return;
        unit->expiry.expires_at(Clock::time_point::max());
        c->expire(*unit, Clock::now());
        auto next = Clock::time_point::max();
        for (const Command &q : unit->queue) next = std::min(next, q.deadline);
        if (next != Clock::time_point::max()) c->arm_expiry(unit, next);
    });
}

// Commands whose wait ran out are answered.
void Core::expire(Unit &u, Clock::time_point now) {
    answer_queued(u, ENGINE_DEADLINE, [&](const Command &c) { return c.deadline <= now; });
}

} // namespace karvel::engine
