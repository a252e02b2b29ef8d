// GET /metrics: the Prometheus text format.
#include <cstdio>
#include <sstream>

#include "core.hpp"
#include "core/figures.h"
#include "history.hpp"

namespace karvel::web {

namespace {

// A label value with \, " and line ends escaped.
std::string label(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

void head(std::ostringstream &out, const char *name, const char *type, const char *help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

// What the daemon's rooms count: the broker's connection (while the MQTT
// room runs) and every room's commands by source and result.
void daemon_figures(std::ostringstream &out, const karveld::Figures &f) {
    if (f.mqtt_enabled) {
        head(out, "karveld_mqtt_connected", "gauge", "1 while the MQTT room is connected to its broker.");
        out << "karveld_mqtt_connected " << (f.mqtt_connected ? 1 : 0) << '\n';
        head(out, "karveld_mqtt_connection_losses_total", "counter", "Connections to the broker that were lost.");
        out << "karveld_mqtt_connection_losses_total " << f.mqtt_losses << '\n';
    }
    head(out, "karveld_commands_total", "counter", "Commands of every room answered, by source and result.");
    for (const auto &[key, n] : f.commands)
        out << "karveld_commands_total{source=\"" << label(key.first) << "\",result=\"" << label(key.second) << "\"} "
            << n << '\n';
}

} // namespace

std::string Server::Core::metrics() const {
    std::ostringstream out;
    auto units = engine.snapshot();
    std::size_t online = 0;
    for (const auto &u : units) online += u.online ? 1 : 0;
    head(out, "karvel_units", "gauge", "Units configured.");
    out << "karvel_units " << units.size() << '\n';
    head(out, "karvel_units_online", "gauge", "Units that answer.");
    out << "karvel_units_online " << online << '\n';
    head(out, "karvel_unit_online", "gauge", "1 while the unit answers.");
    for (const auto &u : units)
        out << "karvel_unit_online{unit=\"" << label(u.id) << "\"} " << (u.online ? 1 : 0) << '\n';
    head(out, "karvel_unit_exchanges_total", "counter", "Exchanges with the unit.");
    for (const auto &u : units)
        out << "karvel_unit_exchanges_total{unit=\"" << label(u.id) << "\"} " << u.exchanges << '\n';
    head(out, "karvel_unit_failures_total", "counter", "Exchanges with the unit that failed.");
    for (const auto &u : units)
        out << "karvel_unit_failures_total{unit=\"" << label(u.id) << "\"} " << u.failures << '\n';
    head(out, "karvel_unit_last_result", "gauge", "Code of the unit's last exchange (0: ok).");
    for (const auto &u : units)
        out << "karvel_unit_last_result{unit=\"" << label(u.id) << "\",name=\"" << engine::code_name(u.result) << "\"} "
            << u.result << '\n';
    head(out, "karvel_unit_rtt_seconds", "gauge", "Duration of the unit's last good exchange.");
    for (const auto &u : units)
        out << "karvel_unit_rtt_seconds{unit=\"" << label(u.id) << "\"} "
            << number(static_cast<double>(u.rtt.count()) / 1e6) << '\n';
    head(out, "karvel_unit_lost_total", "counter", "Units gone offline, by the code of the failure that made it so.");
    for (const auto &[name, n] : lost) out << "karvel_unit_lost_total{code=\"" << label(name) << "\"} " << n << '\n';
    head(out, "karvel_web_commands_total", "counter", "Commands sent through the web interface, by result.");
    for (const auto &[name, n] : commands)
        out << "karvel_web_commands_total{result=\"" << label(name) << "\"} " << n << '\n';
    head(out, "karvel_web_command_duration_seconds", "histogram", "From a web command to the unit's answer.");
    for (std::size_t i = 0; i < DURATION_BUCKETS.size(); ++i)
        out << "karvel_web_command_duration_seconds_bucket{le=\"" << number(DURATION_BUCKETS[i]) << "\"} "
            << command_duration.buckets[i] << '\n';
    out << "karvel_web_command_duration_seconds_bucket{le=\"+Inf\"} " << command_duration.count << '\n';
    out << "karvel_web_command_duration_seconds_sum " << number(command_duration.sum) << '\n';
    out << "karvel_web_command_duration_seconds_count " << command_duration.count << '\n';
    head(out, "karvel_web_requests_total", "counter", "HTTP requests read.");
    out << "karvel_web_requests_total " << requests << '\n';
    head(out, "karvel_web_refused_total", "counter",
         "Requests refused: no or a wrong token, a cross-origin or oversized request.");
    out << "karvel_web_refused_total " << refused << '\n';
    head(out, "karvel_web_connections", "gauge", "Open connections.");
    out << "karvel_web_connections " << open_connections << '\n';
    head(out, "karvel_web_connections_refused_total", "counter",
         "Connections closed as soon as they were accepted: too many open, or from one address.");
    out << "karvel_web_connections_refused_total " << connections_refused << '\n';
    std::size_t open = 0;
    for (const auto &w : streams) open += w.expired() ? 0 : 1;
    head(out, "karvel_web_event_streams", "gauge", "Open event streams.");
    out << "karvel_web_event_streams " << open << '\n';
    head(out, "karvel_web_event_streams_dropped_total", "counter", "Event streams dropped for falling behind.");
    out << "karvel_web_event_streams_dropped_total " << streams_dropped << '\n';
    if (history) {
        const history::Stats h = history->stats();
        head(out, "karvel_history_rows_queued", "gauge", "History rows in memory, not yet written.");
        out << "karvel_history_rows_queued " << h.queued << '\n';
        head(out, "karvel_history_rows_written_total", "counter", "History rows written to the database.");
        out << "karvel_history_rows_written_total " << h.written << '\n';
        head(out, "karvel_history_rows_dropped_total", "counter",
             "History rows dropped: the queue was full while the database could not be written.");
        out << "karvel_history_rows_dropped_total " << h.dropped << '\n';
        head(out, "karvel_history_write_failures_total", "counter", "Attempts to write the history that failed.");
        out << "karvel_history_write_failures_total " << h.write_failures << '\n';
        head(out, "karvel_history_failing", "gauge", "1 while the history cannot be written.");
        out << "karvel_history_failing " << (h.failing ? 1 : 0) << '\n';
    }
    if (options.figures) daemon_figures(out, *options.figures);
    return out.str();
}

} // namespace karvel::web
