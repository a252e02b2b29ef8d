// One unit's life: its coroutine waits for the next job due (a retry, the
// write on return, a caller's command, a pulse's end, a poll) and runs it
// as one exchange, so the unit never has two at once.
#include <algorithm>
#include <exception>

#include "core.hpp"
#include "pins/sequences.h"

namespace karvel::engine {

namespace {

constexpr int SCAN_REPLY = int{SCAN_RECORDS} * int{PIN_REPLY_SIZE};

bool from_caller(Job job) {
    return job == Job::set || job == Job::channels || job == Job::pulse || job == Job::read || job == Job::cover;
}

bool is_write(Job job) { return job != Job::poll && job != Job::read; }

// Who a job's confirmed outputs are credited to: the caller's source for
// its writes, the engine's own name for a pulse's end and the write on
// return, `other` for a read that finds them changed; neither of those
// two jobs nor a poll builds a string for it.
std::string_view source_of(const Command &c) {
    switch (c.job) {
    case Job::pulse_off: return source::pulse;
    case Job::on_return: return source::on_return;
    case Job::read:
    case Job::poll: return source::other;
    default: return c.source; // a caller's write, or a switch-off that names its own
    }
}

// The value a write sends: the confirmed outputs with the job's changes.
std::uint8_t written_value(const Unit &u, const Command &c) {
    const std::uint8_t base = u.state.outputs;
    switch (c.job) {
    case Job::set:
    case Job::on_return: return static_cast<std::uint8_t>(c.values & ALL_CHANNELS);
    case Job::channels:
    case Job::cover:
    case Job::off:
    case Job::pulse_off: return static_cast<std::uint8_t>((base & ~c.mask) | (c.values & c.mask));
    case Job::pulse: return static_cast<std::uint8_t>(base | c.mask);
    default: return 0;
    }
}

// The write that on_return asks for when the unit answers again, or at
// its first exchange with outputs remembered from before a restart: that
// exchange is itself the write, so the outputs the unit fell back to are
// never read, nor published.
std::optional<Command> return_write(const Unit &u) {
    std::optional<std::uint8_t> value;
    if (u.config.on_return == OnReturn::restore) value = u.state.commanded;
    if (u.config.on_return == OnReturn::off && u.state.known) value = 0;
    if (!value) return std::nullopt;
    Command c;
    c.job = Job::on_return;
    c.mask = ALL_CHANNELS;
    c.values = *value;
    return c;
}

} // namespace

awaitable<void> Core::run(std::shared_ptr<Core> self, std::shared_ptr<Unit> u) {
    try {
        co_await self->serve(*u);
    } catch (const std::exception &e) {
        self->log("engine: unit " + u->config.id + " stopped: " + e.what());
    }
}

awaitable<void> Core::serve(Unit &u) {
    while (!u.removed && !stopped) {
        auto now = Clock::now();
        expire(u, now);
        if (u.resolve_needed && (!u.offline || now >= u.next_attempt)) {
            co_await resolve(u);
            continue;
        }
        Clock::time_point wake_at = Clock::time_point::max();
        if (gestures_due(u, now, &wake_at)) continue; // its events may have changed anything
        std::optional<Command> job = next_job(u, now, &wake_at);
        if (!job) {
            u.wake.expires_at(wake_at);
            co_await u.wake.async_wait(deferred_tuple);
            continue;
        }
        std::optional<std::uint8_t> first_off;
        if (!admit(u, *job, &first_off)) continue;
        const int length = start_job(u, std::move(*job));
        int code = u.address_code;
        if (u.address_ok) {
            // The exchange's steps are plain calls between its waits, so
            // that it runs in this frame: none is allocated per exchange.
            ExchangeStep step = open_exchange(u, length, SCAN_REPLY);
            while (step.waits) {
                auto [ec] = co_await u.socket.async_wait(step.wait, deferred_tuple);
                step = continue_exchange(u, ec);
            }
            close_exchange(u);
            code = step.code;
        }
        finish_job(u, code);
        if (first_off) switched_off_first(u, *first_off);
    }
}

// The next exchange due: an offline unit's retry (the write on return
// when on_return has one); else the write on return, a caller's command,
// a pulse's end, a poll. When none is due,
// wake_at says when to look again.
std::optional<Command> Core::next_job(Unit &u, Clock::time_point now, Clock::time_point *wake_at) {
    if (u.offline || !u.address_ok) {
        if (now < u.next_attempt) {
            *wake_at = std::min(*wake_at, u.next_attempt);
            return std::nullopt;
        }
        if (std::optional<Command> c = return_write(u)) return c;
        return Command{};
    }
    // An interlock's switch-off, a held command's turn, a cover's end;
    // while a command is held the others wait behind it.
    if (std::optional<Command> c = channel_job(u, now, wake_at)) return c;
    if (u.return_pending && !u.held) {
        u.return_pending = false;
        if (std::optional<Command> c = return_write(u)) return c;
    }
    if (!u.queue.empty() && !u.held) {
        Command c = std::move(u.queue.front());
        u.queue.erase(u.queue.begin());
        return c;
    }
    if (const std::uint8_t due = due_channels(u.pulsing, u.off_at, now, wake_at)) {
        Command c;
        c.job = Job::pulse_off;
        c.mask = due;
        return c;
    }
    if (std::optional<Command> c = auto_off_job(u, now, wake_at)) return c;
    if (now >= u.next_poll) return Command{};
    *wake_at = std::min(*wake_at, u.next_poll);
    return std::nullopt;
}

// Takes a job through its cover and its interlock: false when it is
// answered or held instead. When its interlock switches the others of its
// groups off first, that switch-off takes its place as the exchange (it
// turns nothing of a group on, so it goes at once), `first_off` its
// channels, and the command is held; a failure or a stop answers it
// (drop_held).
bool Core::admit(Unit &u, Command &job, std::optional<std::uint8_t> *first_off) {
    if (job.job == Job::cover && !prepare_cover(u, job)) return false;
    Command first;
    switch (interlock_step(u, job, Clock::now(), &first)) {
    case Step::go: return true;
    case Step::refuse: answer(job, ENGINE_INTERLOCK); return false;
    case Step::hold: u.held = std::move(job); return false;
    case Step::first_off: break;
    }
    job.interlocked = true;
    u.held = std::move(job);
    u.held_until = Clock::time_point::max();
    *first_off = static_cast<std::uint8_t>(first.mask & ~first.values);
    job = std::move(first);
    return true;
}

// The held command's dead time starts once its group's others are off.
void Core::switched_off_first(Unit &u, std::uint8_t off) {
    if (!u.held) return;
    const auto now = Clock::now();
    for (std::size_t ch = 0; ch < 7; ch++)
        if (off & (1u << ch)) u.off_seen[ch] = now;
    u.held_until = now;
}

// Takes up a job: its records (the length returned), its poll's schedule,
// and the command as the one under way.
int Core::start_job(Unit &u, Command command) {
    const bool write = is_write(command.job);
    const std::uint8_t value = write ? written_value(u, command) : 0;
    const int length = Pin_Scan_Sequence(u.records, static_cast<std::int16_t>(value), write ? 1 : 0);
    u.started = Clock::now();
    if (command.job == Job::poll && !u.offline) {
        // Fixed rate: the next poll is a period after this one began.
        u.next_poll += u.config.poll + u.stagger;
        u.stagger = milliseconds(0);
        if (u.next_poll < u.started) u.next_poll = u.started + u.config.poll;
    }
    u.current = std::move(command);
    u.current_value = value;
    return length;
}

// What the job's exchange ended with (`code`) does to the unit and its caller.
void Core::finish_job(Unit &u, int code) {
    if (!u.current) return; // answered by stop()
    Command c = std::move(*u.current);
    u.current.reset();
    if (stopped) return answer(c, ENGINE_STOPPED);
    if (u.removed) return answer(c, ENGINE_UNIT_REMOVED);
    const auto end = Clock::now();
    const bool write = is_write(c.job);
    const std::uint8_t value = u.current_value;
    u.state.exchanges++;
    if (code != 0) {
        failed(u, code, end);
        if (from_caller(c.job)) answer(c, code);
        return;
    }
    std::int16_t status = 127, data = 0;
    Pin_Scan_Decode(u.replies, &status, &data);
    u.state.rtt = std::chrono::duration_cast<std::chrono::microseconds>(end - u.started);
    if (u.offline) {
        // The retry that brings the unit back counts as its poll.
        u.next_poll = end + u.config.poll;
    }
    // Before the events go out, so that they carry it. A cover's relays
    // are never restored: its position is unknown after a restart.
    if (c.job == Job::set || c.job == Job::channels)
        u.state.commanded = static_cast<std::uint8_t>(value & ~cover_relays(u));
    const std::uint8_t before = u.state.outputs;
    const bool first_exchange = !u.state.known;
    succeeded(u, static_cast<std::uint8_t>(data), status, write ? std::optional<std::uint8_t>(value) : std::nullopt,
              source_of(c));
    confirmed(u, before, write ? asked_on(c) : 0, first_exchange, end);
    // The exchange that brought the unit back was the write on return.
    if (c.job == Job::on_return) u.return_pending = false;
    if (c.job == Job::pulse) {
        const auto ch = static_cast<std::size_t>(c.channel - 1);
        u.off_at[ch] = end + c.length;
        u.pulsing = static_cast<std::uint8_t>(u.pulsing | c.mask);
    }
    if (c.job == Job::pulse_off) u.pulsing = static_cast<std::uint8_t>(u.pulsing & ~c.mask);
    if (from_caller(c.job)) {
        CommandResult r;
        r.outputs = u.state.outputs;
        r.inputs = u.state.inputs;
        r.status = u.state.status;
        answer(c, r);
    }
}

} // namespace karvel::engine
