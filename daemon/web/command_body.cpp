#include "command_body.h"

#include <nlohmann/json.hpp>

namespace karveld::web {

using nlohmann::json;

namespace {

ChannelBody refuse(std::string reason) { return {std::nullopt, std::move(reason)}; }

// The body as JSON, or why it is none.
std::optional<json> parsed(std::string_view text, std::string &error) {
    try {
        return json::parse(text);
    } catch (const json::out_of_range &e) {
        // 1e400, or an integer of thousands of digits: no double holds it.
        error = std::string("a number out of range: ") + e.what();
    } catch (const json::exception &e) {
        error = std::string("bad JSON: ") + e.what();
    }
    return std::nullopt;
}

// A whole number from lo to hi, compared in the type it is held in.
bool whole_in(const json &value, std::uint64_t lo, std::uint64_t hi) {
    return value.is_number_unsigned() && value.get<std::uint64_t>() >= lo && value.get<std::uint64_t>() <= hi;
}

} // namespace

ChannelBody parse_channel_body(std::string_view text) {
    std::string error;
    std::optional<json> parsed_body = parsed(text, error);
    if (!parsed_body) return refuse(error);
    const json &body = *parsed_body;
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
        if (!whole_in(*p, 1, static_cast<std::uint64_t>(longest)))
            return refuse("pulse_ms must be a whole number from 1 to " + std::to_string(longest));
        command.pulse = std::chrono::milliseconds(p->get<long long>());
    } else {
        return refuse(shape);
    }
    return {command, {}};
}

CoverBody parse_cover_body(std::string_view text) {
    std::string error;
    std::optional<json> body = parsed(text, error);
    if (!body) return {std::nullopt, error};
    const char *shape = "the body must be {\"action\": \"open\"|\"close\"|\"stop\"|\"toggle\"} or {\"position\": N}";
    if (!body->is_object() || body->size() != 1) return {std::nullopt, shape};
    CoverCommand command;
    if (auto a = body->find("action"); a != body->end()) {
        if (*a == "open") command.action = engine::CoverAction::open;
        else if (*a == "close") command.action = engine::CoverAction::close;
        else if (*a == "stop") command.action = engine::CoverAction::stop;
        else if (*a == "toggle") command.action = engine::CoverAction::toggle;
        else return {std::nullopt, "action must be \"open\", \"close\", \"stop\" or \"toggle\""};
    } else if (auto p = body->find("position"); p != body->end()) {
        if (!whole_in(*p, 0, 100)) return {std::nullopt, "position must be a whole number from 0 to 100"};
        command.action = engine::CoverAction::position;
        command.position = p->get<int>();
    } else {
        return {std::nullopt, shape};
    }
    return {command, {}};
}

std::string count_body_error(std::string_view text) {
    std::string error;
    std::optional<json> body = parsed(text, error);
    if (!body) return error;
    // Only back to 0: any other value would be a count the unit never made.
    if (!body->is_object() || body->size() != 1 || !body->contains("count") || !whole_in((*body)["count"], 0, 0))
        return "the body must be {\"count\": 0}: a count is only set back to 0";
    return "";
}

} // namespace karveld::web
