// Counted inputs: each rising edge of a `count` channel's debounced level
// (after invert) adds one; the host gives the counts it kept as start
// values and keeps the ones it is told of.
#include "../core.hpp"

namespace karvel::engine {

// Takes the counted channels from the unit's configuration: a channel
// counted already keeps its count, a newly counted one starts at the
// configured value, the others hold 0.
void Core::configure_counts(Unit &u) {
    const std::uint8_t was = u.state.counted;
    u.state.counted = channels_with(u.config, &ChannelConfig::count);
    for (std::size_t ch = 0; ch < 7; ch++) {
        const auto bit = static_cast<std::uint8_t>(1u << ch);
        if (!(u.state.counted & bit)) u.state.counts[ch] = 0;
        else if (!(was & bit)) u.state.counts[ch] = u.config.counts[ch];
    }
}

std::uint8_t Core::count_edges(Unit &u, std::uint8_t old_inputs) {
    const auto rising = static_cast<std::uint8_t>(u.state.inputs & ~old_inputs & u.state.counted);
    for (std::size_t ch = 0; ch < 7; ch++)
        if (rising & (1u << ch)) u.state.counts[ch]++;
    return rising;
}

// After inputs_changed: a count_changed per channel counted by it.
void Core::count_events(Unit &u, std::uint8_t counted) {
    for (int ch = 1; ch <= 7; ch++)
        if (counted & (1u << (ch - 1))) emit(u, EventKind::count_changed, 0, 0, 0, ch);
}

void Core::reset_count(const std::string &id, int channel, Command &command) {
    auto u = find(id);
    if (!u) return answer(command, ENGINE_UNKNOWN_UNIT);
    if (channel < 1 || channel > 7 || !(u->state.counted & (1u << (channel - 1))))
        return answer(command, ENGINE_BAD_ARGUMENT);
    u->state.counts[static_cast<std::size_t>(channel - 1)] = 0;
    emit(*u, EventKind::count_changed, 0, 0, 0, channel);
    CommandResult r;
    r.outputs = u->state.outputs;
    r.inputs = u->state.inputs;
    r.status = u->state.status;
    answer(command, r);
}

} // namespace karvel::engine
