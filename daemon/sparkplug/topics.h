// The Sparkplug B topics of one edge node (docs/SPARKPLUG.md), G = group_id,
// N = edge_node_id, U = a unit's id (the node's devices):
//   spBv1.0/G/NBIRTH/N     spBv1.0/G/NDEATH/N (the will)   spBv1.0/G/NCMD/N
//   spBv1.0/G/DBIRTH/N/U   spBv1.0/G/DDATA/N/U   spBv1.0/G/DDEATH/N/U
//   spBv1.0/G/DCMD/N/U     spBv1.0/STATE/<primary host id> (JSON, retained)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace karveld::sparkplug {

class Topics {
public:
    Topics(const std::string &group, const std::string &node) : base_("spBv1.0/" + group + "/"), node_(node) {}

    std::string node(const char *verb) const { return base_ + verb + "/" + node_; }
    std::string device(const char *verb, const std::string &unit) const { return node(verb) + "/" + unit; }
    std::string node_commands() const { return node("NCMD"); }
    std::string device_commands() const { return device("DCMD", "+"); }
    static std::string host_state(const std::string &host) { return "spBv1.0/STATE/" + host; }
    // The unit that a DCMD topic names; nullopt for any other topic.
    std::optional<std::string> command_unit(const std::string &topic) const;

private:
    std::string base_, node_;
};

// A primary host's STATE: {"online": true|false, "timestamp": ms}.
struct HostState {
    bool online = false;
    std::uint64_t timestamp = 0;
};
// nullopt for a payload that is not such an object.
std::optional<HostState> parse_host_state(const std::string &payload);

} // namespace karveld::sparkplug
