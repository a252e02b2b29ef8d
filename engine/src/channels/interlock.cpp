// Interlock groups: at most one channel of a group is ever on. A write that
// turns one on while another of its group is on goes in two steps, the
// others off (confirmed) and, after the dead time, the write itself; a
// unit found with two of a group on gets the whole group switched off.
#include <bit>

#include "../core.hpp"

namespace karvel::engine {

namespace {

// "4", "4 and 5", "4, 5 and 6": the channels of a mask, for log lines.
std::string channel_list(std::uint8_t bits) {
    std::vector<std::string> names;
    for (int ch = 0; ch < 7; ch++)
        if (bits & (1u << ch)) names.push_back(std::to_string(ch + 1));
    std::string text;
    for (std::size_t i = 0; i < names.size(); i++) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

bool writes(Job job) { return job != Job::poll && job != Job::read; }

Command switch_off(std::uint8_t mask, std::uint8_t values, const char *why) {
    Command c;
    c.job = Job::off;
    c.mask = mask;
    c.values = values;
    c.source = why;
    return c;
}

} // namespace

std::vector<std::uint8_t> interlock_groups(const Unit &u) {
    std::vector<std::uint8_t> groups;
    for (std::uint8_t g : u.config.interlock)
        if (std::popcount(static_cast<unsigned>(g & ALL_CHANNELS)) >= 2)
            groups.push_back(static_cast<std::uint8_t>(g & ALL_CHANNELS));
    for (const CoverConfig &c : u.config.covers)
        if (c.open >= 1 && c.open <= 7 && c.close >= 1 && c.close <= 7 && c.open != c.close)
            groups.push_back(static_cast<std::uint8_t>((1u << (c.open - 1)) | (1u << (c.close - 1))));
    return groups;
}

std::uint8_t asked_on(const Command &c) {
    switch (c.job) {
    case Job::set:
    case Job::on_return: return static_cast<std::uint8_t>(c.values & ALL_CHANNELS);
    case Job::channels:
    case Job::cover:
    case Job::off: return static_cast<std::uint8_t>(c.values & c.mask);
    case Job::pulse: return c.mask;
    default: return 0;
    }
}

// What a write must do before it goes out: refused (two of a group at
// once), its groups' others switched off first (`first`), held until the
// dead time after their off has passed, or go now.
Core::Step Core::interlock_step(Unit &u, Command &c, Clock::time_point now, Command *first) {
    if (!writes(c.job)) return Step::go;
    const std::vector<std::uint8_t> groups = interlock_groups(u);
    std::uint8_t asked = asked_on(c);
    for (std::uint8_t g : groups) {
        if (std::popcount(static_cast<unsigned>(asked & g)) < 2) continue;
        if (c.job != Job::on_return) return Step::refuse;
        // Outputs to restore that are no longer allowed (configure_channels logged them).
        c.values = static_cast<std::uint8_t>(c.values & ~g);
        asked = asked_on(c);
    }
    if ((c.job == Job::on_return || !u.state.known) && !c.interlocked) {
        // What the unit has on is unknown (it came back, or a unit found
        // by mac has not been read yet): the groups the write turns on go
        // off first, a restore's other outputs as restored.
        std::uint8_t touched = 0;
        for (std::uint8_t g : groups)
            if (asked & g) touched = static_cast<std::uint8_t>(touched | g);
        if (!touched) return Step::go;
        *first = c.job == Job::on_return
                     ? switch_off(ALL_CHANNELS, static_cast<std::uint8_t>(c.values & ~touched), source::interlock)
                     : switch_off(touched, 0, source::interlock);
        return Step::first_off;
    }
    const std::uint8_t current = u.state.outputs;
    std::uint8_t others = 0;
    for (std::uint8_t g : groups)
        if (asked & g) others = static_cast<std::uint8_t>(others | (current & g & ~asked));
    if (others) {
        *first = switch_off(others, 0, source::interlock);
        return Step::first_off;
    }
    // A channel going on waits the dead time after the last off of the others in its groups.
    const auto rising = static_cast<std::uint8_t>(asked & ~current);
    Clock::time_point ready = now;
    for (std::uint8_t g : groups) {
        if (!(rising & g)) continue;
        for (std::size_t ch = 0; ch < 7; ch++)
            if ((g & ~asked) & (1u << ch)) ready = std::max(ready, u.off_seen[ch] + u.config.interlock_wait);
    }
    if (ready > now) {
        u.held_until = ready;
        return Step::hold;
    }
    return Step::go;
}

// The engine's own jobs that go ahead of the queue: an interlock's
// switch-off, a cover's end, a held command whose dead time has passed.
std::optional<Command> Core::channel_job(Unit &u, Clock::time_point now, Clock::time_point *wake_at) {
    if (u.interlock_off) return switch_off(u.interlock_off, 0, source::interlock);
    for (std::size_t i = 0; i < u.cover_runs.size() && i < u.config.covers.size(); i++) {
        CoverRun &run = u.cover_runs[i];
        if (run.dir == 0) continue;
        if (run.end == CoverRun::End::none && run.end_at <= now) run.end = CoverRun::End::time;
        if (run.end != CoverRun::End::none) {
            const CoverConfig &cc = u.config.covers[i];
            return switch_off(static_cast<std::uint8_t>((1u << (cc.open - 1)) | (1u << (cc.close - 1))), 0,
                              source::cover);
        }
        *wake_at = std::min(*wake_at, run.end_at);
    }
    if (u.held) {
        if (u.held_until <= now) {
            Command c = std::move(*u.held);
            u.held.reset();
            return c;
        }
        *wake_at = std::min(*wake_at, u.held_until);
    }
    return std::nullopt;
}

void Core::drop_held(Unit &u, int code) {
    if (!u.held) return;
    Command c = std::move(*u.held);
    u.held.reset();
    answer(c, code);
}

// After each good exchange: two of a group found on (switched outside this
// engine) are switched off, logged once; relays of groups and covers that
// the unit reports as photocoupler inputs are logged once.
void Core::check_groups(Unit &u) {
    u.interlock_off = static_cast<std::uint8_t>(u.interlock_off & u.state.outputs);
    std::uint8_t grouped = 0;
    for (std::uint8_t g : interlock_groups(u)) {
        grouped = static_cast<std::uint8_t>(grouped | g);
        const auto on = static_cast<std::uint8_t>(u.state.outputs & g);
        if (std::popcount(static_cast<unsigned>(on)) < 2 || (u.interlock_off & g)) continue;
        u.interlock_off = static_cast<std::uint8_t>(u.interlock_off | on);
        log("unit " + u.config.id + ": channels " + channel_list(on) +
            " of an interlock group were found on together (switched outside this engine); the group is switched off");
    }
    const auto wrong = static_cast<std::uint8_t>(grouped & u.state.photocouplers);
    if (wrong && wrong != u.kinds_warned)
        log("unit " + u.config.id + ": channel" + (std::popcount(static_cast<unsigned>(wrong)) > 1 ? "s " : " ") +
            channel_list(wrong) + " of an interlock group or cover are photocoupler inputs on the unit (status " +
            std::to_string(u.state.status) + "), not relays; commands that need them fail");
    u.kinds_warned = wrong;
}

void Core::confirmed(Unit &u, std::uint8_t before, std::uint8_t asked, bool first, Clock::time_point now) {
    const auto off = static_cast<std::uint8_t>(before & ~u.state.outputs);
    for (std::size_t ch = 0; ch < 7; ch++)
        if (off & (1u << ch)) u.off_seen[ch] = now;
    check_groups(u);
    arm_auto_off(u, before, asked, first, now);
    track_covers(u, now);
}

} // namespace karvel::engine
