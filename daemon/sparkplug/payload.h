// Sparkplug B payloads on the wire (sparkplug_b.proto): the node's births,
// data and deaths encoded, its commands decoded and checked, and the two
// counters that every host follows (seq and bdSeq).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sparkplug/metrics.h"

namespace karveld::sparkplug {

// A payload of these metrics made at timestamp_ms (ms since the epoch),
// each metric with its name, datatype and the time its value held
// (values_ms, the payload's own unless given); seq when the message has
// one (every one but NDEATH). A writable metric says so in its properties
// when `births` (a BIRTH defines the metric).
std::string encode(const std::vector<Metric> &metrics, std::uint64_t timestamp_ms, std::optional<std::uint8_t> seq,
                   bool births = false, std::optional<std::uint64_t> values_ms = std::nullopt);

// seq: every NBIRTH, DBIRTH, DDATA and DDEATH of the node takes the next,
// 0 to 255 and then 0 again; an NBIRTH starts at 0.
class Sequence {
public:
    std::uint8_t birth() {
        next_ = 1;
        return 0;
    }
    std::uint8_t next() { return next_++; } // wraps at 256
private:
    std::uint8_t next_ = 0;
};

// bdSeq of the next connection: one past the last one's (stored as its
// decimal text), 0 to 255 and then 0; 0 when none was stored or the text is
// no such number.
std::uint8_t next_bd_seq(const std::optional<std::string> &stored);

// A DCMD for a unit in state `state`: the relays it switches (mask, values
// as engine::Engine::set_channels takes them), or why it is refused
// (nothing of it is done then).
struct DeviceCommand {
    std::uint8_t mask = 0, values = 0;
    std::string refused; // "": good
};
DeviceCommand decode_device_command(const std::string &payload, const engine::UnitState &state);

// An NCMD: whether it asks for a rebirth, or why it is refused.
struct NodeCommand {
    bool rebirth = false;
    std::string refused;
};
NodeCommand decode_node_command(const std::string &payload);

} // namespace karveld::sparkplug
