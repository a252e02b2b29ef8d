#include "state_json.h"

#include <ctime>

#include "neighbour.h"

namespace karveld {

std::string iso8601_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::string channel_name(const engine::UnitState &state, int channel) {
    const std::string &name = state.channels[static_cast<size_t>(channel - 1)];
    return name.empty() ? "Channel " + std::to_string(channel) : name;
}

nlohmann::json source_json(const std::string &source) {
    return source.empty() ? nlohmann::json(nullptr) : nlohmann::json(source);
}

nlohmann::json state_json(const engine::UnitState &s, std::chrono::system_clock::time_point time) {
    nlohmann::json kinds = nlohmann::json::array(), channels = nlohmann::json::array();
    for (int ch = 1; ch <= 7; ch++) {
        kinds.push_back((s.photocouplers >> (ch - 1)) & 1 ? "photocoupler" : "relay");
        channels.push_back(channel_name(s, ch));
    }
    nlohmann::json j = {
        {"id", s.id},
        {"name", s.name.empty() ? s.id : s.name},
        {"ip", s.ip},
        {"mac", unit_mac(s)},
        {"online", s.online},
        {"inputs", s.inputs},
        {"outputs", s.outputs},
        {"status", s.status},
        {"kinds", kinds},
        {"channels", channels},
        {"result", s.result},
        {"result_name", engine::code_name(s.result)},
        {"rtt_us", s.rtt.count()},
        {"seq", s.seq},
        {"time", iso8601_utc(time)},
    };
    j["last_seen"] = s.known ? nlohmann::json(iso8601_utc(s.last_seen)) : nlohmann::json(nullptr);
    j["source"] = source_json(s.source);
    nlohmann::json counts = nlohmann::json::object(), covers = nlohmann::json::object();
    for (int ch = 1; ch <= 7; ch++)
        if (s.counted >> (ch - 1) & 1) counts[std::to_string(ch)] = s.counts[static_cast<std::size_t>(ch - 1)];
    for (const engine::CoverState &c : s.covers)
        covers[c.id] = {{"state", engine::cover_motion_name(c.motion)},
                        {"position", c.position ? nlohmann::json(*c.position) : nlohmann::json(nullptr)}};
    j["counts"] = counts;
    j["covers"] = covers;
    return j;
}

} // namespace karveld
