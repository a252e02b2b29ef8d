// Auto-off: a relay with an auto-off time goes off that long after each
// confirmed switch-on, whoever made it (a relay found on at the first
// exchange counts as switched on then); a confirmed off cancels it.
#include "../core.hpp"

namespace karvel::engine {

void Core::arm_auto_off(Unit &u, std::uint8_t before, std::uint8_t asked, bool first, Clock::time_point now) {
    for (std::size_t ch = 0; ch < 7; ch++) {
        const auto bit = static_cast<std::uint8_t>(1u << ch);
        const milliseconds after = u.config.per_channel[ch].auto_off;
        if (after.count() <= 0 || !(u.state.outputs & bit)) {
            u.auto_off_armed = static_cast<std::uint8_t>(u.auto_off_armed & ~bit);
            continue;
        }
        // A new switch-on, a write that asked for it on again, or the first sight of it on.
        if (first || !(before & bit) || (asked & bit) || !(u.auto_off_armed & bit)) {
            u.auto_off_armed = static_cast<std::uint8_t>(u.auto_off_armed | bit);
            u.auto_off_at[ch] = now + after;
        }
    }
}

std::optional<Command> Core::auto_off_job(Unit &u, Clock::time_point now, Clock::time_point *wake_at) {
    const std::uint8_t due = due_channels(u.auto_off_armed, u.auto_off_at, now, wake_at);
    if (!due) return std::nullopt;
    Command c;
    c.job = Job::off;
    c.mask = due;
    c.source = source::auto_off;
    return c;
}

} // namespace karvel::engine
