// Commands: posted from any thread into their unit's queue, which goes
// ahead of its polls; each is answered exactly once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
// its answer.
struct Posted {
    Command command;
    explicit Posted(Command c) : command(std::move(c)) {}
    Posted(Posted &&) = default;
    Posted(const Posted &) = delete;
    ~Posted() { answer(command, ENGINE_STOPPED); }
};

} // namespace

void Core::post(const std::string &id, Command command, Wait wait) {
    std::weak_ptr<Core> weak = weak_from_this();
    auto posted = std::make_shared<Posted>(std::move(command));
    asio::post(loop, [weak, id, posted, wait] {
        auto c = weak.lock();
        if (!c) return; // ~Posted answers
        c->enqueue(id, std::move(posted->command), wait);
    });
}

// Answers a command that cannot run, in the loop's thread.
void Core::post_failure(Command command, int code) {
    auto posted = std::make_shared<Posted>(std::move(command));
    asio::post(loop, [posted, code] { answer(posted->command, code); });
}

void Core::enqueue(const std::string &id, Command command, Wait wait) {
    auto u = find(id);
    if (stopped) return answer(command, ENGINE_STOPPED);
    if (!u) return answer(command, ENGINE_UNKNOWN_UNIT);
    const bool channel_job = command.job == Job::channels || command.job == Job::pulse;
    if (channel_job && u->state.known && (command.mask & u->state.photocouplers))
        return answer(command, ENGINE_NOT_A_RELAY);
    auto now = Clock::now();
    if (u->offline) {
        if (!wait) return answer(command, ENGINE_UNIT_OFFLINE);
        // A caller who waits gets an attempt now, not at the backoff's next.
        u->next_attempt = now;
    }
    if (wait) command.deadline = now + *wait;
    command.serial = ++commands;
    if (wait && u->current)
        asio::co_spawn(loop, expire_later(shared_from_this(), u, command.serial, command.deadline), asio::detached);
    u->queue.push_back(std::move(command));
    u->wake.cancel();
}

// A command that waits behind an exchange under way: its wait may end
// before the exchange does, and it is answered then.
awaitable<void> Core::expire_later(std::shared_ptr<Core> self, std::shared_ptr<Unit> u, std::uint64_t serial,
                                   Clock::time_point deadline) {
    asio::steady_timer timer(self->loop, deadline);
    co_await timer.async_wait(as_tuple_awaitable);
    if (self->stopped || u->removed) co_return;
    answer_queued(*u, ENGINE_DEADLINE, [&](const Command &c) { return c.serial == serial; });
}

// Commands whose wait ran out are answered.
void Core::expire(Unit &u, Clock::time_point now) {
    answer_queued(u, ENGINE_DEADLINE, [&](const Command &c) { return c.deadline <= now; });
}

} // namespace karvel::engine
