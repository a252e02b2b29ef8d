#include "payload.h"

#include <algorithm>
#include <charconv>

#include "sparkplug_b.pb.h"

namespace karveld::sparkplug {

namespace {

namespace pb = karveld::sparkplug::pb;

void put_value(pb::Payload::Metric &m, const Value &v) {
    if (const bool *b = std::get_if<bool>(&v)) {
        m.set_datatype(pb::Boolean);
        m.set_boolean_value(*b);
    } else if (const std::int32_t *i = std::get_if<std::int32_t>(&v)) {
        m.set_datatype(pb::Int32);
        m.set_int_value(static_cast<std::uint32_t>(*i)); // two's complement, as the schema says
    } else if (const std::int64_t *l = std::get_if<std::int64_t>(&v)) {
        m.set_datatype(pb::Int64);
        m.set_long_value(static_cast<std::uint64_t>(*l));
    } else if (const std::uint64_t *u = std::get_if<std::uint64_t>(&v)) {
        m.set_datatype(pb::UInt64);
        m.set_long_value(*u);
    } else {
        m.set_datatype(pb::String);
        m.set_string_value(std::get<std::string>(v));
    }
}

// "Outputs/3" -> 3 under that prefix; 0 when it is not one of 1..7.
int channel_of(const std::string &name, const std::string &prefix) {
    if (name.size() != prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0) return 0;
    char c = name.back();
    return c >= '1' && c <= '7' ? c - '0' : 0;
}

// A command's payload; false, with why, when it does not decode or is empty.
bool parse_command(const std::string &payload, pb::Payload &p, std::string &refused) {
    if (!p.ParseFromString(payload)) refused = "the payload does not decode";
    else if (p.metrics_size() == 0) refused = "it names no metric";
    return refused.empty();
}

std::string shown(const pb::Payload::Metric &m) {
    if (m.has_name()) return "\"" + m.name() + "\"";
    return m.has_alias() ? "alias " + std::to_string(m.alias()) : "a metric without a name";
}

} // namespace

std::string encode(const std::vector<Metric> &metrics, std::uint64_t timestamp_ms, std::optional<std::uint8_t> seq,
                   bool births, std::optional<std::uint64_t> values_ms) {
    pb::Payload p;
    p.set_timestamp(timestamp_ms);
    if (seq) p.set_seq(*seq);
    for (const Metric &metric : metrics) {
        pb::Payload::Metric &m = *p.add_metrics();
        m.set_name(metric.name);
        m.set_timestamp(values_ms.value_or(timestamp_ms));
        put_value(m, metric.value);
        if (births && metric.writable) {
            pb::Payload::PropertySet &props = *m.mutable_properties();
            props.add_keys("writable");
            pb::Payload::PropertyValue &v = *props.add_values();
            v.set_type(pb::Boolean);
            v.set_boolean_value(true);
        }
    }
    return p.SerializeAsString();
}

std::uint8_t next_bd_seq(const std::optional<std::string> &stored) {
    if (!stored) return 0;
    unsigned last = 0;
    auto [end, ec] = std::from_chars(stored->data(), stored->data() + stored->size(), last);
    if (ec != std::errc() || end != stored->data() + stored->size() || last > 255) return 0;
    return static_cast<std::uint8_t>(last + 1);
}

// Checked against the unit's own metric tree, so that what a DCMD may
// write is what its DBIRTH said: a relay's Outputs/N, and nothing else.
DeviceCommand decode_device_command(const std::string &payload, const engine::UnitState &state) {
    DeviceCommand c;
    pb::Payload p;
    if (!parse_command(payload, p, c.refused)) return c;
    if (!state.known) c.refused = "the unit has not been read yet";
    const std::vector<Metric> tree = unit_metrics(state);
    for (const pb::Payload::Metric &m : p.metrics()) {
        if (!c.refused.empty()) break;
        auto it = std::find_if(tree.begin(), tree.end(),
                               [&m](const Metric &t) { return m.has_name() && t.name == m.name(); });
        const int channel = channel_of(m.name(), "Outputs/");
        const auto bit = static_cast<std::uint8_t>(channel ? 1u << (channel - 1) : 0u);
        if (it == tree.end()) c.refused = "the unit has no metric " + shown(m);
        else if (!it->writable)
            c.refused = shown(m) + (channel_of(m.name(), "Inputs/") ? " is an input" : " is read-only");
        else if (m.value_case() != pb::Payload::Metric::kBooleanValue ||
                 (m.has_datatype() && m.datatype() != pb::Boolean))
            c.refused = shown(m) + " takes a Boolean";
        else if (c.mask & bit) c.refused = shown(m) + " is named twice";
        else {
            c.mask |= bit;
            if (m.boolean_value()) c.values |= bit;
        }
    }
    if (!c.refused.empty()) c.mask = c.values = 0;
    return c;
}

NodeCommand decode_node_command(const std::string &payload) {
    NodeCommand c;
    pb::Payload p;
    if (!parse_command(payload, p, c.refused)) return c;
    for (const pb::Payload::Metric &m : p.metrics()) {
        if (m.name() != rebirth_metric) c.refused = "the node has no writable metric " + shown(m);
        else if (m.value_case() != pb::Payload::Metric::kBooleanValue) c.refused = shown(m) + " takes a Boolean";
        else if (!m.boolean_value()) c.refused = shown(m) + " false asks for nothing";
        if (!c.refused.empty()) break;
        c.rebirth = true;
    }
    if (!c.refused.empty()) c.rebirth = false;
    return c;
}

} // namespace karveld::sparkplug
