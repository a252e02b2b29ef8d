// What an exchange's outcome does to its unit: a good one takes in the
// reading (inputs debounced) and brings the unit online; a failed one takes
// it offline, logged once, and retries it with a capped backoff.
#include <algorithm>

#include "core.hpp"

namespace karvel::engine {

// Takes in a good exchange's reading; every field is set before any
// event goes out, so each event carries the state after it.
void Core::succeeded(Unit &u, std::uint8_t data, int status, std::optional<std::uint8_t> written,
                     std::string_view source) {
    const auto read_at = Clock::now(); // the poll's time, whatever the events' subscribers take
    const bool was_known = u.state.known;
    const bool came_back = u.offline;
    const bool was_online = u.state.online;
    u.state.known = true;
    u.state.online = true;
    u.state.result = 0;
    u.state.last_seen = std::chrono::system_clock::now();
    u.offline = false;
    u.backoff = milliseconds(0);

    const auto photo = static_cast<std::uint8_t>(status & ALL_CHANNELS);
    const std::uint8_t old_photo = u.state.photocouplers;
    u.state.status = status;
    u.state.photocouplers = photo;

    const auto relays = static_cast<std::uint8_t>(~photo & ALL_CHANNELS);
    const std::uint8_t old_outputs = u.state.outputs;
    u.state.outputs = static_cast<std::uint8_t>((written ? *written : data) & relays);
    const bool outputs_event = written || (was_known && u.state.outputs != old_outputs);
    if (outputs_event) u.state.source = source;

    // An inverted input reads as its contact means, before debounce.
    const auto inverted = channels_with(u.config, &ChannelConfig::invert);
    const auto level = static_cast<std::uint8_t>((data ^ inverted) & photo);
    const std::uint8_t old_inputs = u.state.inputs;
    if (!was_known || level == u.state.inputs) {
        if (!was_known) u.state.inputs = level;
        u.candidate_count = 0;
    } else {
        if (level == u.candidate && u.candidate_count > 0) {
            u.candidate_count++;
        } else {
            u.candidate = level;
            u.candidate_count = 1;
        }
        if (u.candidate_count >= std::max(1, u.config.debounce)) {
            u.state.inputs = level;
            u.candidate_count = 0;
        }
    }
    const std::uint8_t counted = was_known ? count_edges(u, old_inputs) : 0;

    if (!was_online) {
        emit(u, EventKind::availability_changed, 0, 0, 0);
        if (came_back) log("unit " + u.config.id + " (" + u.state.ip + ") is back");
        if (came_back && was_known && u.config.on_return != OnReturn::leave) u.return_pending = true;
    }
    if (was_known && photo != old_photo) emit(u, EventKind::kinds_changed, old_photo, photo);
    if (outputs_event) emit(u, EventKind::outputs_confirmed, old_outputs, u.state.outputs);
    if (was_known && u.state.inputs != old_inputs) {
        emit(u, EventKind::inputs_changed, old_inputs, u.state.inputs);
        count_events(u, counted);
        press_edges(u, old_inputs, read_at);
    }
    if (exchanged) exchanged(u);
}

void Core::failed(Unit &u, int code, Clock::time_point now) {
    u.state.failures++;
    u.state.result = code;
    lost(u, code);
    if (!u.config.mac.empty() && u.config.ip.empty()) u.resolve_needed = true;
    const milliseconds cap = u.config.retry_max.value_or(options.backoff_max);
    if (!u.offline) {
        u.offline = true;
        u.backoff = std::min(options.backoff_min, cap);
        u.state.online = false;
        drop_held_gestures(u);
        emit(u, EventKind::availability_changed, 0, 0, code);
        log("unit " + u.config.id + " (" + (u.state.ip.empty() ? u.config.mac : u.state.ip) +
            ") is offline: " + code_name(code));
        // Commands that did not ask to wait fail now.
        answer_queued(u, ENGINE_UNIT_OFFLINE, [](const Command &c) { return c.deadline == Clock::time_point::max(); });
    } else {
        u.backoff = std::min(u.backoff * 2, cap);
    }
    u.next_attempt = now + u.backoff;
    if (exchanged) exchanged(u);
}

} // namespace karvel::engine
