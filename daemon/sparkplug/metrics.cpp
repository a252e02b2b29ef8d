#include "metrics.h"

#include <algorithm>

namespace karveld::sparkplug {

std::vector<Metric> unit_metrics(const engine::UnitState &s) {
    std::vector<Metric> out;
    for (int n = 1; n <= 7; n++) {
        auto bit = static_cast<std::uint8_t>(1u << (n - 1));
        if (s.photocouplers & bit) out.push_back({"Inputs/" + std::to_string(n), (s.inputs & bit) != 0, false});
        else out.push_back({"Outputs/" + std::to_string(n), (s.outputs & bit) != 0, true});
    }
    for (int n = 1; n <= 7; n++)
        if (s.counted & (1u << (n - 1)))
            out.push_back({"Counters/" + std::to_string(n), static_cast<std::uint64_t>(s.counts[n - 1])});
    out.push_back({"Properties/Name", s.name});
    out.push_back({"Properties/IP", s.ip});
    out.push_back({"Properties/MAC", s.mac});
    out.push_back({"Status/Result", static_cast<std::int32_t>(s.result)});
    out.push_back({"Status/RTT", static_cast<std::int64_t>(s.rtt.count())});
    return out;
}

std::vector<Metric> changed_metrics(const std::vector<Metric> &before, const std::vector<Metric> &now) {
    std::vector<Metric> out;
    for (const Metric &m : now) {
        auto was = std::find_if(before.begin(), before.end(), [&m](const Metric &b) { return b.name == m.name; });
        if (was == before.end() || was->value != m.value) out.push_back(m);
    }
    return out;
}

bool same_names(const std::vector<Metric> &a, const std::vector<Metric> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Metric &x, const Metric &y) { return x.name == y.name; });
}

std::vector<Metric> node_metrics(std::uint8_t bd_seq, const std::string &version) {
    return {
        {bd_seq_metric, static_cast<std::int64_t>(bd_seq)}, {rebirth_metric, false}, {"Properties/Version", version}};
}

} // namespace karveld::sparkplug
