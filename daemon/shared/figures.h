// The daemon's own figures, kept by its rooms and read by /metrics: the
// broker's connection (known to the MQTT room, shown by the web room) and
// every room's commands by source and result. Owned by the daemon, it
// outlives the engine and the rooms. Loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <karvel/engine.hpp>

namespace karveld {

struct Figures {
    bool mqtt_enabled = false; // the MQTT room runs: its figures mean something
    bool mqtt_connected = false;
    std::uint64_t mqtt_losses = 0; // connections to the broker that ended while running
    // Commands answered, by (source, result name).
    std::map<std::pair<std::string, std::string>, std::uint64_t> commands;

    void answered(const std::string &source, int result);
};

} // namespace karveld
