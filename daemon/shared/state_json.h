// A unit's state as one JSON object, the same for every room: MQTT's
// state topic, the web page's API and its events.
#pragma once

#include <chrono>
#include <string>

#include <karvel/engine.hpp>
#include <nlohmann/json.hpp>

namespace karveld {

namespace engine = karvel::engine;

// {"id", "name", "ip", "mac", "online", "inputs", "outputs", "status",
//  "kinds": ["relay"|"photocoupler" × 7], "channels": [names × 7],
//  "result", "result_name", "rtt_us", "seq", "time", "last_seen", "source",
//  "counts": {"N": count} of the counted channels,
//  "covers": {id: {"state": "open"|"opening"|"closed"|"closing"|"stopped",
//                  "position": 0..100, or null while unknown}}}
// time: when this state held (ISO 8601 UTC with milliseconds);
// last_seen: the last good exchange (null before the first one);
// mac: the configured one, else the neighbour table's (unit_mac);
// source: who made the last confirmed change of outputs (null: none yet).
nlohmann::json state_json(const engine::UnitState &state, std::chrono::system_clock::time_point time);

// A change's source as JSON: its name, or null when there is none.
nlohmann::json source_json(const std::string &source);

// "2026-12-25T02:08:57.123Z"
std::string iso8601_utc(std::chrono::system_clock::time_point time);

// A channel's name: its configured one, else "Channel N".
std::string channel_name(const engine::UnitState &state, int channel);

} // namespace karveld
