// karveld's Sparkplug node with many simulated units (1000 by default,
// half photocoupler boards, half relay boards, each on a loopback address
// of its own) polled at 1 Hz through a local mosquitto broker:
// - the size of the node's birth: its NBIRTH and every DBIRTH;
// - a rebirth (NCMD) to the last DBIRTH;
// - an input change in the simulator to its DDATA, beside the poll period
//   (the most a change can wait for its poll).
//
//   sparkplug_bench [UNITS] [SAMPLES]
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "daemon_bench.h"
#include "logged_process.h"
#include "sparkplug_b.pb.h"

namespace {

namespace pb = karveld::sparkplug::pb;

const std::string ns = "spBv1.0/bench/";

using bench::ms_since;
using bench::unit_id;

// True when the payload is a DDATA that says Inputs/1 is `level`.
bool says_input(const std::string &payload, bool level) {
    pb::Payload p;
    if (!p.ParseFromString(payload)) return false;
    for (const pb::Payload::Metric &m : p.metrics())
        if (m.name() == "Inputs/1") return m.boolean_value() == level;
    return false;
}

// The bytes of the NBIRTH at or after from and of each unit's DBIRTH
// after it; the time of the last of them.
bool birth(MqttClient &client, int count, size_t from, size_t &bytes, bench::Clock::time_point &last) {
    auto n = client.next(ns + "NBIRTH/node", 60000, from);
    if (!n) return false;
    bytes = n->payload.size();
    last = n->at;
    for (int i = 0; i < count; i++) {
        auto d = client.next(ns + "DBIRTH/node/" + unit_id(i), 60000, from);
        if (!d) {
            fprintf(stderr, "sparkplug_bench: unit %d was never born\n", i);
            return false;
        }
        bytes += d->payload.size();
        last = std::max(last, d->at);
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int count = 0, samples = 0;
    if (!bench::start_run("sparkplug_bench", argc, argv, count, samples)) return 2;
    char tmpl[] = "/tmp/karveld-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";

    // The broker and the client before the units (libmosquitto's loop
    // thread uses select()); the broker queues a whole birth for the client.
    Broker broker(dir, "broker", "127.0.0.1", 1883, "max_queued_messages 100000\n");
    if (!broker.ready()) {
        fprintf(stderr, "sparkplug_bench: the broker did not start:\n%s", broker.process().output().c_str());
        return 1;
    }
    MqttClient client("127.0.0.1", 1883);
    if (!client.wait_connected() || !client.subscribe("spBv1.0/#")) {
        fprintf(stderr, "sparkplug_bench: no client connection\n");
        return 1;
    }
    std::vector<std::unique_ptr<karvel_sim::Unit>> units;
    std::string config = "[daemon]\nid = \"bench\"\n\n[mqtt]\nenabled = false\nurl = \"mqtt://127.0.0.1:1883\"\n\n"
                         "[sparkplug]\ngroup_id = \"bench\"\nedge_node_id = \"node\"\n\n";
    if (!bench::start_units("sparkplug_bench", count, units, config)) return 1;
    std::ofstream(dir + "/karveld.toml") << config;
    setenv("STATE_DIRECTORY", (dir + "/state").c_str(), 1); // its state stays in the run's directory

    LoggedProcess daemon({KARVELD_PATH, "--config", dir + "/karveld.toml"});
    auto started = bench::Clock::now();
    if (!daemon.wait_for("started as", 30000)) {
        fprintf(stderr, "sparkplug_bench: karveld did not start:\n%s", daemon.output().c_str());
        return 1;
    }
    size_t first_bytes = 0;
    bench::Clock::time_point all_born;
    if (!birth(client, count, 0, first_bytes, all_born)) return 1;
    double all_up_ms = ms_since(started, all_born);

    // A rebirth of the whole node, once every unit has been read.
    size_t from = client.count();
    pb::Payload ask;
    pb::Payload::Metric &m = *ask.add_metrics();
    m.set_name("Node Control/Rebirth");
    m.set_datatype(pb::Boolean);
    m.set_boolean_value(true);
    auto asked = bench::Clock::now();
    client.publish(ns + "NCMD/node", ask.SerializeAsString());
    size_t rebirth_bytes = 0;
    bench::Clock::time_point reborn;
    if (!birth(client, count, from, rebirth_bytes, reborn)) return 1;
    double rebirth_ms = ms_since(asked, reborn);

    // Every unit polls at once when added and only then moves to its own
    // phase of the period: the changes are timed once all polls keep theirs.
    std::this_thread::sleep_for(std::chrono::seconds(5));

    // Input changes, 50 boards at a time, each change timed on its own.
    std::vector<double> inputs;
    if (!bench::time_input_changes(
            "sparkplug_bench", units, client, samples,
            [&client](int i, bool level, size_t from) {
                return client.wait_for(
                    ns + "DDATA/node/" + unit_id(i), [level](const std::string &p) { return says_input(p, level); },
                    10000, from);
            },
            inputs))
        return 1;

    bench::Stats in = bench::summarize(inputs);
    printf("karveld's Sparkplug node, %d simulated units polled at 1 Hz (%d photocoupler, %d relay boards), local "
           "mosquitto\n",
           count, (count + 1) / 2, count / 2);
    printf("  every unit born after start: %.0f ms\n", all_up_ms);
    printf("  the birth (NBIRTH and %d DBIRTH): %zu bytes, %.0f bytes per unit\n", count, first_bytes,
           (double)first_bytes / count);
    printf("  a rebirth (NCMD to the last DBIRTH): %.0f ms, %zu bytes\n", rebirth_ms, rebirth_bytes);
    printf("  %-44s p50 %9.2f ms   p99 %9.2f ms   max %9.2f ms\n", "input change to its DDATA", in.median, in.p99,
           in.max);
    printf("    p99 beside the poll period (1000 ms): %.3f\n", in.p99 / 1000);
    daemon.stop();
    broker.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
