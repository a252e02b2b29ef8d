#include "command_body.hpp"

#include <nlohmann/json.hpp>

namespace karvel::web {

using nlohmann::json;

namespace {

ChannelBody refuse(std::string reason) { return {std::nullopt, std::move(reason)}; }

} // namespace

ChannelBody parse_channel_body(std::string_view text) {
    json body;
    try {
        body = json::parse(text);
    } catch (const json::out_of_range &e) {
        // 1e400, or an integer of thousands of digits: no double holds it.
        return refuse(std::string("a number out of range: ") + e.what());
    } catch (const json::exception &e) {
        return refuse(std::string("bad JSON: ") + e.what());
    }
    const char *shape = "the body must be {\"state\": \"on\"|\"off\"} or {\"pulse_ms\": N}";
    if (!body.is_object() || body.size() != 1) return refuse(shape);
    ChannelCommand command;
    if (auto s = body.find("state"); s != body.end()) {
        if (*s == "on" || *s == "ON") command.on = true;
        else if (*s == "off" || *s == "OFF") command.on = false;
        else return refuse("state must be \"on\" or \"off\"");
    } else if (auto p = body.find("pulse_ms"); p != body.end()) {
        // A positive integer is held unsigned, a negative one signed; both
        // are compared in their own type, never narrowed first.
        const auto longest = engine::Engine::longest_pulse.count();
        bool in_range = p->is_number_unsigned() && p->get<std::uint64_t>() >= 1 &&
                        p->get<std::uint64_t>() <= static_cast<std::uint64_t>(longest);
        if (!in_range) return refuse("pulse_ms must be a whole number from 1 to " + std::to_string(longest));
        command.pulse = std::chrono::milliseconds(p->get<long long>());
    } else {
        return refuse(shape);
    }
    return {command, {}};
}

} // namespace karvel::web
