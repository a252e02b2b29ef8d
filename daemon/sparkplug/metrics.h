// The node's metric tree: what a unit is as Sparkplug metrics (its DBIRTH),
// what changed between two of its states (a DDATA), and the node's own
// metrics (its NBIRTH). Pure: states in, metrics out.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <karvel/engine.hpp>

namespace karveld::sparkplug {

namespace engine = karvel::engine;

// A metric's value: its Sparkplug datatype follows from the alternative
// (Boolean, Int32, Int64, UInt64, String).
using Value = std::variant<bool, std::int32_t, std::int64_t, std::uint64_t, std::string>;

struct Metric {
    std::string name;
    Value value;
    bool writable = false; // a relay: DCMD may switch it
    bool operator==(const Metric &) const = default;
};

// A unit that has been read: Inputs/N for each photocoupler channel,
// Outputs/N for each relay, Counters/N for each counted channel (its rising
// edges), Properties/Name, /IP and /MAC, Status/Result and Status/RTT (µs).
std::vector<Metric> unit_metrics(const engine::UnitState &state);

// The metrics of now whose value differs from before, or that before
// lacks; in now's order.
std::vector<Metric> changed_metrics(const std::vector<Metric> &before, const std::vector<Metric> &now);
// Whether the two name the same metrics in the same order: when they do
// not, the host needs a new DBIRTH rather than a DDATA.
bool same_names(const std::vector<Metric> &a, const std::vector<Metric> &b);

// The node's: bdSeq, Node Control/Rebirth (false) and Properties/Version.
std::vector<Metric> node_metrics(std::uint8_t bd_seq, const std::string &version);

inline constexpr const char *rebirth_metric = "Node Control/Rebirth";
inline constexpr const char *bd_seq_metric = "bdSeq";

} // namespace karveld::sparkplug
