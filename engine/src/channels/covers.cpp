// Covers: two relays of a unit (a group of their own) drive a gate or a
// blind open and closed. Its motion follows the relays as confirmed, its
// position is kept by time and set by its limit inputs, and its end (the
// target reached, a limit, the travel time) is a switch-off of its own.
#include <bit>
#include <cmath>

#include "../core.hpp"

namespace karvel::engine {

namespace {

std::uint8_t bit_of(int channel) {
    return static_cast<std::uint8_t>(channel >= 1 && channel <= 7 ? 1u << (channel - 1) : 0u);
}

bool usable(const CoverConfig &c) {
    return bit_of(c.open) && bit_of(c.close) && c.open != c.close && c.travel.count() > 0;
}

// The position now: by time from where the motion began; nullopt while unknown.
std::optional<double> position_at(const CoverRun &run, const CoverConfig &c, Clock::time_point now) {
    if (run.lost) return std::nullopt;
    if (!run.from || run.dir == 0 || c.travel.count() <= 0) return run.from;
    const double moved = std::chrono::duration<double, std::milli>(now - run.since).count() /
                         static_cast<double>(c.travel.count()) * 100.0;
    return std::clamp(*run.from + run.dir * moved, 0.0, 100.0);
}

// How long a motion from `from` to `target` runs: the share of the travel
// it covers; to an end with a limit input, until the limit (the travel at
// most); from an unknown position a full travel and a tenth.
milliseconds run_time(const CoverConfig &c, std::optional<double> from, int target) {
    if (!from) return c.travel + c.travel / 10;
    const bool limited = (target == 100 && c.open_limit) || (target == 0 && c.closed_limit);
    if (limited) return c.travel;
    const double share = std::abs(target - *from) / 100.0;
    return milliseconds(static_cast<long>(std::ceil(share * static_cast<double>(c.travel.count()))));
}

bool input_on(const Unit &u, int channel) { return channel != 0 && (u.state.inputs & bit_of(channel)); }

} // namespace

std::uint8_t cover_relays(const Unit &u) {
    std::uint8_t bits = 0;
    for (const CoverConfig &c : u.config.covers)
        bits = static_cast<std::uint8_t>(bits | bit_of(c.open) | bit_of(c.close));
    return bits;
}

// The covers' state follows the configuration (kept by id across an
// update); outputs remembered for restore never hold two of a group, nor a
// cover's relays.
void Core::configure_channels(Unit &u) {
    std::vector<CoverState> states;
    std::vector<CoverRun> runs;
    for (const CoverConfig &c : u.config.covers) {
        auto old = std::find_if(u.state.covers.begin(), u.state.covers.end(),
                                [&](const CoverState &s) { return s.id == c.id; });
        if (old != u.state.covers.end() && u.cover_runs.size() == u.state.covers.size()) {
            states.push_back(*old);
            runs.push_back(u.cover_runs[static_cast<std::size_t>(old - u.state.covers.begin())]);
        } else {
            states.push_back(CoverState{c.id, CoverMotion::stopped, std::nullopt});
            runs.emplace_back();
        }
    }
    u.state.covers = std::move(states);
    u.cover_runs = std::move(runs);
    if (!u.state.commanded) return;
    std::uint8_t kept = *u.state.commanded;
    for (std::uint8_t g : interlock_groups(u)) {
        if (std::popcount(static_cast<unsigned>(kept & g & ~cover_relays(u))) < 2) continue;
        kept = static_cast<std::uint8_t>(kept & ~g);
        log("unit " + u.config.id +
            ": the outputs to restore turn on two channels of an interlock group together;"
            " the group's channels are left off");
    }
    u.state.commanded = static_cast<std::uint8_t>(kept & ~cover_relays(u));
}

// The unit was lost: a command waiting for its dead time fails, and a
// moving cover's relays may have dropped at any time since, so where it
// stops is unknown.
void Core::lost(Unit &u, int code) {
    drop_held(u, code);
    for (CoverRun &run : u.cover_runs)
        if (run.dir != 0) run.lost = true;
}

// Resolves a cover command into its relays' write, once; false when it is
// answered already (refused, or nothing to do).
bool Core::prepare_cover(Unit &u, Command &c) {
    if (c.cover_ready) return true;
    auto it = std::find_if(u.config.covers.begin(), u.config.covers.end(),
                           [&](const CoverConfig &cc) { return cc.id == c.cover; });
    if (it == u.config.covers.end() || !usable(*it) || u.cover_runs.size() != u.config.covers.size()) {
        answer(c, ENGINE_BAD_ARGUMENT);
        return false;
    }
    const CoverConfig &cc = *it;
    CoverRun &run = u.cover_runs[static_cast<std::size_t>(it - u.config.covers.begin())];
    const auto pair = static_cast<std::uint8_t>(bit_of(cc.open) | bit_of(cc.close));
    if (u.state.known && (pair & u.state.photocouplers)) {
        answer(c, ENGINE_NOT_A_RELAY);
        return false;
    }
    const std::optional<double> at = position_at(run, cc, Clock::now());
    int dir = 0, target = 0;
    switch (c.action) {
    case CoverAction::open: dir = 1, target = 100; break;
    case CoverAction::close: dir = -1, target = 0; break;
    case CoverAction::stop: break;
    case CoverAction::toggle:
        if (run.dir == 0) dir = run.last_dir == 1 ? -1 : 1, target = dir > 0 ? 100 : 0;
        break;
    case CoverAction::position:
        target = c.position;
        if (at) dir = target > *at + 0.5 ? 1 : target < *at - 0.5 ? -1 : 0;
        else if (target == 100 || target == 0) dir = target == 100 ? 1 : -1;
        else {
            // Never guessed: an intermediate position needs a known one to start from.
            answer(c, ENGINE_BAD_ARGUMENT);
            return false;
        }
        break;
    }
    if (dir != 0 && run.dir == 0 && at && std::lround(*at) == target) dir = 0;
    if (dir == 0 && run.dir == 0 && c.action != CoverAction::stop) {
        // There already: answered as confirmed, with nothing written.
        CommandResult r;
        r.outputs = u.state.outputs;
        r.inputs = u.state.inputs;
        r.status = u.state.status;
        answer(c, r);
        return false;
    }
    c.mask = pair;
    c.values = dir > 0 ? bit_of(cc.open) : dir < 0 ? bit_of(cc.close) : 0;
    c.source = source::cover;
    c.cover_ready = true;
    if (dir != 0) run.asked = target;
    else run.asked.reset();
    return true;
}

// After each good exchange: each cover's motion from its relays as
// confirmed, its position from the time run and its limits, and its end
// when a limit says it is there; a cover_changed event when its motion or
// position changed.
void Core::track_covers(Unit &u, Clock::time_point now) {
    for (std::size_t i = 0; i < u.cover_runs.size() && i < u.config.covers.size(); i++) {
        const CoverConfig &cc = u.config.covers[i];
        CoverRun &run = u.cover_runs[i];
        CoverState &st = u.state.covers[i];
        if (!usable(cc)) continue;
        const bool open_on = u.state.outputs & bit_of(cc.open), close_on = u.state.outputs & bit_of(cc.close);
        const int dir = open_on && !close_on ? 1 : close_on && !open_on ? -1 : 0;
        if (dir != run.dir) {
            std::optional<double> at = position_at(run, cc, now);
            if (run.dir != 0) {
                // A motion that ran its time reached its target; one stopped by a limit, the limit's end.
                if (run.end == CoverRun::End::time && !run.lost) at = run.target;
                if (run.end == CoverRun::End::limit) at = run.dir > 0 ? 100.0 : 0.0;
                run.last_dir = run.dir;
            }
            run.dir = dir;
            run.since = now;
            run.from = at;
            run.end = CoverRun::End::none;
            run.lost = false;
            run.end_at = Clock::time_point::max();
            run.target = dir > 0 ? 100 : 0;
            if (dir != 0) run.end_at = now + run_time(cc, at, run.target);
        }
        // A cover command's target, for the motion it started or changed.
        if (run.dir != 0 && run.asked) {
            const std::optional<double> at = position_at(run, cc, now);
            if (run.dir > 0 ? *run.asked >= at.value_or(0) : *run.asked <= at.value_or(100)) {
                run.target = *run.asked;
                run.end_at = run.since + run_time(cc, run.from, run.target);
            }
            run.asked.reset();
        }
        // A limit sets the position, and ends a motion towards it.
        if (input_on(u, cc.open_limit) && run.dir >= 0) {
            if (run.dir > 0) run.end = CoverRun::End::limit;
            else run.from = 100.0;
        }
        if (input_on(u, cc.closed_limit) && run.dir <= 0) {
            if (run.dir < 0) run.end = CoverRun::End::limit;
            else run.from = 0.0;
        }
        const std::optional<int> position =
            run.from ? std::optional<int>(static_cast<int>(std::lround(*run.from))) : std::nullopt;
        const CoverMotion motion = run.dir > 0       ? CoverMotion::opening
                                   : run.dir < 0     ? CoverMotion::closing
                                   : position == 100 ? CoverMotion::open
                                   : position == 0   ? CoverMotion::closed
                                                     : CoverMotion::stopped;
        if (motion == st.motion && position == st.position) continue;
        st.motion = motion;
        st.position = position;
        emit(u, EventKind::cover_changed, 0, 0, 0, 0, Press::single, cc.id);
    }
}

} // namespace karvel::engine
