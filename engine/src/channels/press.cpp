// Press inputs: single, double and long presses from the debounced levels,
// exactly one event per gesture. A level change counts at the poll that
// reads it; a long press and a single are due times of the unit's own
// loop, so they come when due, not at the next poll.
#include "../core.hpp"

namespace karvel::engine {

namespace {

using Phase = Gesture::Phase;

void press_event(Core &core, Unit &u, std::size_t ch, Press press) {
    core.emit(u, EventKind::press, 0, 0, 0, static_cast<int>(ch) + 1, press);
}

// Ends a gesture whose due time has come by `now`: a first press held
// press_long is a long press (its release then gives nothing more); a
// release with no second press within press_double is a single.
bool time_out(Core &core, Unit &u, std::size_t ch, Clock::time_point now) {
    Gesture &g = u.gestures[ch];
    if (now < g.due) return false;
    if (g.phase == Phase::first_down) {
        g.phase = Phase::held;
        press_event(core, u, ch, Press::long_press);
        return true;
    }
    if (g.phase == Phase::first_up) {
        g.phase = Phase::idle;
        press_event(core, u, ch, Press::single);
        return true;
    }
    return false;
}

// A level change read at `at`. What was due before it ends first, so a
// second press read after the double's window starts a gesture of its own.
void edge(Core &core, Unit &u, std::size_t ch, bool down, Clock::time_point at) {
    time_out(core, u, ch, at);
    Gesture &g = u.gestures[ch];
    const ChannelConfig &config = u.config.per_channel[ch];
    if (down) {
        if (g.phase == Phase::first_up) {
            g.phase = Phase::second_down;
        } else {
            g.phase = Phase::first_down;
            g.due = at + config.press_long;
        }
        return;
    }
    if (g.phase == Phase::first_down) {
        g.phase = Phase::first_up;
        g.due = at + config.press_double;
        return;
    }
    if (g.phase == Phase::second_down) press_event(core, u, ch, Press::double_press);
    g.phase = Phase::idle;
}

} // namespace

// After inputs_changed: the press inputs' edges read by this poll.
void Core::press_edges(Unit &u, std::uint8_t old_inputs, Clock::time_point at) {
    const auto pressed = channels_with(u.config, &ChannelConfig::press);
    const auto changed = static_cast<std::uint8_t>((old_inputs ^ u.state.inputs) & pressed);
    for (std::size_t ch = 0; ch < 7; ch++)
        if (changed & (1u << ch)) edge(*this, u, ch, (u.state.inputs >> ch) & 1u, at);
}

// The gestures whose due time has come end now; true when an event went
// out. wake_at gets the earliest still to come.
bool Core::gestures_due(Unit &u, Clock::time_point now, Clock::time_point *wake_at) {
    const auto pressed = channels_with(u.config, &ChannelConfig::press);
    bool fired = false;
    for (std::size_t ch = 0; ch < 7; ch++) {
        Gesture &g = u.gestures[ch];
        if (!(pressed & (1u << ch))) g = Gesture{};
        if (g.phase != Phase::first_down && g.phase != Phase::first_up) continue;
        if (time_out(*this, u, ch, now)) fired = true;
        else *wake_at = std::min(*wake_at, g.due);
    }
    return fired;
}

// An offline unit's levels are not known: a press held then ends without
// an event, while a release already read may still become a single.
void Core::drop_held_gestures(Unit &u) {
    for (Gesture &g : u.gestures)
        if (g.phase != Phase::first_up) g = Gesture{};
}

} // namespace karvel::engine
