#include "topics.h"

#include <mosquitto.h>

#include <algorithm>
#include <cctype>

#include "shared/state_json.h"

namespace karveld::mqtt {

namespace {

std::string trimmed(const std::string &text) {
    std::string t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(t.begin());
    return t;
}

// Payload words are taken in any case.
std::string upper_trimmed(const std::string &text) {
    std::string t = trimmed(text);
    for (char &ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
}

bool whole_number(const std::string &text, long lo, long hi, long &out) {
    std::string t = trimmed(text);
    if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), ::isdigit)) return false;
    out = std::stol(t);
    return out >= lo && out <= hi;
}

std::string lower_mac(const std::string &mac) {
    std::string m = mac;
    for (char &c : m) c = c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m;
}

} // namespace

std::optional<Switch> parse_switch(const std::string &payload) {
    std::string t = upper_trimmed(payload);
    if (t == "ON" || t == "TRUE" || t == "1") return Switch::on;
    if (t == "OFF" || t == "FALSE" || t == "0") return Switch::off;
    if (t == "TOGGLE") return Switch::toggle;
    return std::nullopt;
}

std::optional<engine::CoverAction> parse_cover_action(const std::string &payload) {
    std::string t = upper_trimmed(payload);
    if (t == "OPEN") return engine::CoverAction::open;
    if (t == "CLOSE") return engine::CoverAction::close;
    if (t == "STOP") return engine::CoverAction::stop;
    if (t == "TOGGLE") return engine::CoverAction::toggle;
    return std::nullopt;
}

std::optional<Command> parse_command(const Topics &topics, const std::string &topic, const std::string &payload,
                                     std::string &why) {
    const std::string &p = topics.prefix();
    if (topic.size() <= p.size() + 1 || topic.compare(0, p.size(), p) != 0 || topic[p.size()] != '/')
        return std::nullopt;
    std::vector<std::string> levels;
    size_t at = p.size() + 1;
    for (;;) {
        size_t slash = topic.find('/', at);
        levels.push_back(topic.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    Command c;
    if (levels.size() == 3 && levels[1] == "outputs" && levels[2] == "set") {
        c.kind = Command::set_outputs;
        c.unit = levels[0];
        if (!whole_number(payload, 0, 127, c.value)) why = "outputs must be a whole number from 0 to 127";
        return c;
    }
    if (levels.size() >= 4 && levels[1] == "cover" && !levels[2].empty() &&
        ((levels.size() == 4 && levels[3] == "set") ||
         (levels.size() == 5 && levels[3] == "position" && levels[4] == "set"))) {
        c.kind = Command::cover;
        c.unit = levels[0];
        c.cover_id = levels[2];
        if (levels.size() == 5) {
            c.action = engine::CoverAction::position;
            if (!whole_number(payload, 0, 100, c.value)) why = "a cover's position is a whole number from 0 to 100";
        } else if (std::optional<engine::CoverAction> a = parse_cover_action(payload)) {
            c.action = *a;
        } else {
            why = "the payload must be OPEN, CLOSE, STOP or TOGGLE";
        }
        return c;
    }
    bool count_set = levels.size() == 5 && levels[1] == "channel" && levels[3] == "count" && levels[4] == "set";
    if (!count_set && (levels.size() != 4 || levels[1] != "channel" || (levels[3] != "set" && levels[3] != "pulse")))
        return std::nullopt;
    c.unit = levels[0];
    c.kind = count_set ? Command::reset_count : levels[3] == "set" ? Command::set_channel : Command::pulse;
    long n = 0;
    if (levels[2].size() != 1 || !whole_number(levels[2], 1, 7, n)) {
        why = "the channel must be 1 to 7";
        return c;
    }
    c.channel = static_cast<int>(n);
    if (count_set) {
        // A count only goes back to 0: any other value would be a number
        // the unit never counted.
        if (trimmed(payload) != "0") why = "a count can only be set to 0";
    } else if (levels[3] == "set") {
        std::optional<Switch> s = parse_switch(payload);
        if (!s) why = "the payload must be ON or OFF (or true / false, 1 / 0, TOGGLE)";
        c.on = s == Switch::on;
        c.toggle = s == Switch::toggle;
    } else {
        const long longest = engine::Engine::longest_pulse.count();
        if (!whole_number(payload, 1, longest, c.value))
            why = "a pulse is 1 to " + std::to_string(longest) + " milliseconds";
    }
    return c;
}

namespace {
nlohmann::json origin(const std::string &version) { return {{"name", "karveld"}, {"sw_version", version}}; }

// An availability of the bridge's alone, which overrides the device's.
nlohmann::json bridge_only(const Topics &topics) {
    return nlohmann::json::array({{{"topic", topics.bridge_availability()}}});
}

bool in_tree(const std::string &topic, const std::string &root) {
    return topic.compare(0, root.size(), root) == 0 && (topic.size() == root.size() || topic[root.size()] == '/');
}
} // namespace

std::string response_topic_problem(const Topics &topics, const std::string &topic) {
    if (topic.empty()) return "it is empty";
    if (topic.find_first_of("+#") != std::string::npos) return "it holds a wildcard";
    if (topic.size() > 65535 || topic.find('\0') != std::string::npos ||
        mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return "it is no valid topic";
    if (topic.front() == '$') return "topics starting with $ are the broker's";
    for (const std::string &root : {topics.prefix(), topics.discovery_prefix(), std::string("spBv1.0")})
        if (in_tree(topic, root)) return "it is inside this daemon's own topics (" + root + "/...)";
    return "";
}

Decision decide(const Topics &topics, const Message &m) {
    Decision d;
    std::string why;
    std::optional<Command> c = parse_command(topics, m.topic, m.payload, why);
    if (!c) return d;
    // A retained command would switch relays after every restart of
    // whoever subscribes: it is never acted on.
    if (m.retain) {
        d.warning = {"mqtt retained " + m.topic,
                     "refused a retained command on " + m.topic + ": commands are never retained"};
        return d;
    }
    // A reply it may not take: the command is not acted on either, since
    // whoever sent it waits for an answer that can't come.
    if (m.response_topic) {
        std::string problem = response_topic_problem(topics, *m.response_topic);
        if (!problem.empty()) {
            d.warning = {"", "refused a command on " + m.topic + ": its response topic \"" + *m.response_topic +
                                 "\" can't take the reply: " + problem};
            return d;
        }
    }
    if (!why.empty()) {
        d.warning = {"mqtt refused " + m.topic, "refused a command on " + m.topic + ": " + why};
        d.reply = engine::ENGINE_BAD_ARGUMENT;
        return d;
    }
    // A command with a message expiry may wait for its unit that long and
    // no longer; without one it fails at once when the unit is offline.
    if (m.expiry_s) {
        if (*m.expiry_s == 0) {
            d.warning = {"mqtt expired " + m.topic,
                         "refused a command on " + m.topic + ": its message expiry has passed"};
            d.reply = engine::ENGINE_DEADLINE;
            return d;
        }
        d.wait = engine::Wait::up_to(std::chrono::milliseconds(static_cast<long long>(*m.expiry_s) * 1000));
    }
    d.command = std::move(c);
    return d;
}

std::vector<Retained> unit_messages(const Topics &topics, const engine::UnitState &s,
                                    std::chrono::system_clock::time_point time) {
    std::vector<Retained> out{{topics.availability(s.id), s.known && s.online ? "online" : "offline"}};
    if (!s.known) return out;
    // Which daemon it is from: a consumer needs that daemon's availability
    // too, since after a kill the unit's retained topics still say online.
    nlohmann::json state = state_json(s, time);
    state["bridge"] = topics.daemon();
    out.push_back({topics.state(s.id), state.dump()});
    for (int n = 1; n <= 7; n++) {
        std::uint8_t bits = (s.photocouplers >> (n - 1)) & 1 ? s.inputs : s.outputs;
        out.push_back({topics.channel(s.id, n), (bits >> (n - 1)) & 1 ? "ON" : "OFF"});
    }
    for (int n = 1; n <= 7; n++)
        if ((s.counted >> (n - 1)) & 1)
            out.push_back({topics.count(s.id, n), std::to_string(s.counts[static_cast<size_t>(n - 1)])});
    for (const engine::CoverState &c : s.covers) {
        std::string at = topics.cover(s.id, c.id);
        out.push_back({at + "/state", engine::cover_motion_name(c.motion)});
        // Empty while unknown: a position guessed after a restart would be
        // taken for the truth.
        out.push_back({at + "/position", c.position ? std::to_string(*c.position) : ""});
    }
    return out;
}

Publish press_message(const Topics &topics, const engine::Event &e) {
    return {
        topics.event(e.unit, e.channel), nlohmann::json{{"event_type", engine::press_name(e.press)}}.dump(), false, {}};
}

nlohmann::json discovery_message(const Topics &topics, const engine::UnitState &s, const UnitSection &section,
                                 const std::string &version, const std::string &dashboard,
                                 const std::map<std::string, std::string> &gone) {
    const std::string &u = s.id;
    nlohmann::json device = {
        {"identifiers", nlohmann::json::array({"karvel_" + u})},
        {"name", s.name.empty() ? u : s.name},
        {"manufacturer", "Karvel"},
        {"model", "Pelmo I/O unit"},
        {"via_device", topics.bridge_device()},
    };
    if (!dashboard.empty()) device["cu"] = dashboard;
    if (!s.mac.empty())
        device["connections"] = nlohmann::json::array({nlohmann::json::array({"mac", lower_mac(s.mac)})});
    nlohmann::json components = nlohmann::json::object();
    std::uint8_t cover_relays = 0;
    for (const engine::CoverConfig &c : section.unit.covers)
        for (int relay : {c.open, c.close})
            if (relay >= 1 && relay <= 7) cover_relays |= static_cast<std::uint8_t>(1u << (relay - 1));
    for (int n = 1; n <= 7; n++) {
        const std::string ch = std::to_string(n), name = channel_name(s, n);
        const engine::ChannelConfig &cc = section.unit.per_channel[static_cast<size_t>(n - 1)];
        bool photocoupler = (s.photocouplers >> (n - 1)) & 1;
        // A cover's relays are its entity's alone: switching or pulsing one
        // by itself would drive the motor past the cover's own position.
        if (!photocoupler && (cover_relays >> (n - 1)) & 1) continue;
        nlohmann::json c = {
            {"platform", photocoupler ? "binary_sensor" : "switch"},
            {"unique_id", "karvel_" + u + "_ch" + ch},
            {"name", name},
            {"state_topic", topics.channel(u, n)},
            {"payload_on", "ON"},
            {"payload_off", "OFF"},
        };
        if (const std::string &dc = section.channels[static_cast<size_t>(n - 1)].device_class; !dc.empty())
            c["device_class"] = dc;
        if (!photocoupler) {
            c["command_topic"] = topics.channel(u, n) + "/set";
            c["state_on"] = "ON";
            c["state_off"] = "OFF";
            components["pulse" + ch] = {
                {"platform", "button"},
                {"unique_id", "karvel_" + u + "_pulse" + ch},
                {"name", name + " pulse"},
                {"command_topic", topics.channel(u, n) + "/pulse"},
                {"payload_press", std::to_string(cc.pulse.count())},
            };
        }
        components["ch" + ch] = c;
        if (photocoupler && cc.press)
            components["event" + ch] = {
                {"platform", "event"},
                {"unique_id", "karvel_" + u + "_event" + ch},
                {"name", name + " press"},
                {"device_class", "button"},
                {"state_topic", topics.event(u, n)},
                {"event_types", {"single", "double", "long"}},
            };
        if (photocoupler && cc.count)
            components["count" + ch] = {
                {"platform", "sensor"},
                {"unique_id", "karvel_" + u + "_count" + ch},
                {"name", name + " count"},
                {"state_topic", topics.count(u, n)},
                {"state_class", "total_increasing"},
            };
    }
    for (const engine::CoverConfig &c : section.unit.covers) {
        std::string at = topics.cover(u, c.id);
        components["cover_" + c.id] = {
            {"platform", "cover"},
            {"unique_id", "karvel_" + u + "_cover_" + c.id},
            {"name", c.id},
            {"command_topic", at + "/set"},
            {"payload_open", "OPEN"},
            {"payload_close", "CLOSE"},
            {"payload_stop", "STOP"},
            {"state_topic", at + "/state"},
            {"state_open", "open"},
            {"state_opening", "opening"},
            {"state_closed", "closed"},
            {"state_closing", "closing"},
            {"state_stopped", "stopped"},
            {"position_topic", at + "/position"},
            {"set_position_topic", at + "/position/set"},
            {"position_open", 100},
            {"position_closed", 0},
        };
    }
    // The diagnostic sensors follow the bridge alone: "Last result" then
    // says why a unit is offline instead of going unavailable with it.
    components["rtt"] = {
        {"platform", "sensor"},
        {"unique_id", "karvel_" + u + "_rtt"},
        {"name", "Round-trip time"},
        {"state_topic", topics.state(u)},
        {"value_template", "{{ value_json.rtt_us }}"},
        {"unit_of_measurement", "µs"},
        {"state_class", "measurement"},
        {"entity_category", "diagnostic"},
        {"availability", bridge_only(topics)},
    };
    components["result"] = {
        {"platform", "sensor"},
        {"unique_id", "karvel_" + u + "_result"},
        {"name", "Last result"},
        {"state_topic", topics.state(u)},
        {"value_template", "{{ value_json.result }}"},
        {"json_attributes_topic", topics.state(u)},
        {"json_attributes_template", "{{ {'result_name': value_json.result_name} | tojson }}"},
        {"entity_category", "diagnostic"},
        {"availability", bridge_only(topics)},
    };
    for (const auto &[key, platform] : gone)
        if (!components.contains(key)) components[key] = {{"platform", platform}};
    return {
        {"dev", device},
        {"o", origin(version)},
        {"availability", {{{"topic", topics.bridge_availability()}}, {{"topic", topics.availability(u)}}}},
        {"availability_mode", "all"},
        {"qos", 1},
        {"cmps", components},
    };
}

std::map<std::string, std::string> discovery_components(const nlohmann::json &message) {
    std::map<std::string, std::string> out;
    auto cmps = message.find("cmps");
    if (cmps == message.end() || !cmps->is_object()) return out;
    for (const auto &[key, c] : cmps->items())
        if (c.is_object() && c.contains("platform") && c["platform"].is_string()) out[key] = c["platform"];
    return out;
}

std::string remembered_text(const Remembered &r) {
    return nlohmann::json{{"topics", r.topics}, {"cmps", r.components}}.dump();
}

Remembered parse_remembered(const std::string &text) {
    Remembered r;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return r;
    if (auto t = j.find("topics"); t != j.end() && t->is_array())
        for (const auto &topic : *t)
            if (topic.is_string()) r.topics.insert(topic.get<std::string>());
    if (auto c = j.find("cmps"); c != j.end() && c->is_object())
        for (const auto &[key, platform] : c->items())
            if (platform.is_string()) r.components[key] = platform.get<std::string>();
    return r;
}

nlohmann::json bridge_discovery_message(const Topics &topics, const std::string &version,
                                        const std::string &dashboard) {
    const std::string id = topics.bridge_device();
    nlohmann::json device = {
        {"identifiers", nlohmann::json::array({id})},
        {"name", "karveld " + topics.daemon()},
        {"manufacturer", "Karvel"},
        {"model", "karveld"},
        {"sw_version", version},
    };
    if (!dashboard.empty()) device["cu"] = dashboard;
    nlohmann::json components = {
        // No availability: it shows the connection, offline included.
        {"connectivity",
         {
             {"platform", "binary_sensor"},
             {"unique_id", id + "_connectivity"},
             {"name", "Connectivity"},
             {"device_class", "connectivity"},
             {"state_topic", topics.bridge_availability()},
             {"payload_on", "online"},
             {"payload_off", "offline"},
             {"entity_category", "diagnostic"},
         }},
        {"units_online",
         {
             {"platform", "sensor"},
             {"unique_id", id + "_units_online"},
             {"name", "Units online"},
             {"state_topic", topics.bridge_state()},
             {"value_template", "{{ value_json.units_online }}"},
             {"json_attributes_topic", topics.bridge_state()},
             {"state_class", "measurement"},
             {"availability", bridge_only(topics)},
         }},
    };
    return {{"dev", device}, {"o", origin(version)}, {"qos", 1}, {"cmps", components}};
}

} // namespace karveld::mqtt
