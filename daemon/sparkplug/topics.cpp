#include "topics.h"

#include <nlohmann/json.hpp>

namespace karveld::sparkplug {

std::optional<std::string> Topics::command_unit(const std::string &topic) const {
    const std::string prefix = node("DCMD") + "/";
    if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string unit = topic.substr(prefix.size());
    if (unit.find('/') != std::string::npos) return std::nullopt;
    return unit;
}

std::optional<HostState> parse_host_state(const std::string &payload) {
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object() || !j.contains("online") || !j["online"].is_boolean()) return std::nullopt;
    HostState s;
    s.online = j["online"].get<bool>();
    if (j.contains("timestamp") && j["timestamp"].is_number_unsigned())
        s.timestamp = j["timestamp"].get<std::uint64_t>();
    else if (j.contains("timestamp")) return std::nullopt;
    return s;
}

} // namespace karveld::sparkplug
