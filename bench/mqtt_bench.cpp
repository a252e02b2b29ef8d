// karveld with many simulated units (1000 by default, half of them
// photocoupler boards, half relay boards, each on a loopback address of
// its own) polled at 1 Hz through a local mosquitto broker:
// - an input change in the simulator to its MQTT message, beside the
//   poll period (the most a change can wait for its poll);
// - a command on a set topic to the confirmed state on the channel topic,
//   beside a message's own round trip through the broker (the floor);
// - the daemon's CPU time and resident memory while it polls them all.
//
//   mqtt_bench [UNITS] [SAMPLES]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "daemon_bench.h"
#include "logged_process.h"

namespace {

using bench::ms_since;
using bench::unit_id;

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string f;
    for (size_t i = close + 2; i <= text.size(); i++) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(f);
            f.clear();
        } else {
            f += text[i];
        }
    }
    // Fields 14 and 15 of stat, counted from the state (field 3) here.
    return (std::stod(fields[11]) + std::stod(fields[12])) / (double)sysconf(_SC_CLK_TCK);
}

long resident_kb_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

void print(const char *what, const bench::Stats &s, const char *unit) {
    printf("  %-44s p50 %9.2f %s   p99 %9.2f %s   max %9.2f %s\n", what, s.median, unit, s.p99, unit, s.max, unit);
}

} // namespace

int main(int argc, char **argv) {
    int count = 0, samples = 0;
    if (!bench::start_run("mqtt_bench", argc, argv, count, samples)) return 2;
    char tmpl[] = "/tmp/karveld-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";

    // The broker and the client first: libmosquitto's own loop thread uses
    // select(), which takes no descriptor above 1023, and the units take many.
    // The client takes every unit's first nine messages at once: mosquitto
    // drops QoS 1 messages beyond 1000 queued for one client by default.
    Broker broker(dir, "broker", "127.0.0.1", 1883, "max_queued_messages 100000\n");
    if (!broker.ready()) {
        fprintf(stderr, "mqtt_bench: the broker did not start:\n%s", broker.process().output().c_str());
        return 1;
    }
    MqttClient client("127.0.0.1", 1883);
    if (!client.wait_connected() || !client.subscribe("karvel/+/channel/+") || !client.subscribe("bench/echo")) {
        fprintf(stderr, "mqtt_bench: no client connection\n");
        return 1;
    }
    std::vector<std::unique_ptr<karvel_sim::Unit>> units;
    std::string config = "[daemon]\nid = \"bench\"\n\n[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\n\n";
    if (!bench::start_units("mqtt_bench", count, units, config)) return 1;
    std::ofstream(dir + "/karveld.toml") << config;
    setenv("STATE_DIRECTORY", (dir + "/state").c_str(), 1); // its state stays in the run's directory

    LoggedProcess daemon({KARVELD_PATH, "--config", dir + "/karveld.toml"});
    auto started = bench::Clock::now();
    if (!daemon.wait_for("started as", 30000)) {
        fprintf(stderr, "mqtt_bench: karveld did not start:\n%s", daemon.output().c_str());
        return 1;
    }
    // Every unit's channel 7 published once: all are polled.
    for (int i = 0; i < count; i++)
        if (!client.next("karvel/" + unit_id(i) + "/channel/7", 60000)) {
            fprintf(stderr, "mqtt_bench: unit %d never showed; karveld said:\n%s", i, daemon.output().c_str());
            return 1;
        }
    double all_up_ms = ms_since(started, bench::Clock::now());

    // The daemon at rest: every unit polled once a second, nothing changes.
    double cpu0 = cpu_seconds(daemon.pid());
    auto t0 = bench::Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    double steady_cpu = (cpu_seconds(daemon.pid()) - cpu0) / (bench::micros(t0, bench::Clock::now()) / 1e6);
    long rss = resident_kb_of(daemon.pid());

    // The floor: a message's round trip through the broker alone.
    std::vector<double> echo;
    for (int s = 0; s < samples; s++) {
        size_t from = client.count();
        auto a = bench::Clock::now();
        client.publish("bench/echo", std::to_string(s));
        auto m = client.wait_for("bench/echo", std::to_string(s), 10000, from);
        if (!m) return 1;
        echo.push_back(ms_since(a, m->at));
    }

    // Input changes, 50 boards at a time, each change timed on its own.
    std::vector<double> inputs;
    if (!bench::time_input_changes(
            "mqtt_bench", units, client, samples,
            [&client](int i, bool level, size_t from) {
                return client.wait_for("karvel/" + unit_id(i) + "/channel/1", level ? "ON" : "OFF", 10000, from);
            },
            inputs))
        return 1;

    // Commands: set ON / OFF in turn on relay boards, to the confirmed state.
    std::vector<double> commands;
    double cmd_cpu0 = cpu_seconds(daemon.pid());
    auto cmd_t0 = bench::Clock::now();
    for (int s = 0; s < samples; s++) {
        int i = 1 + 2 * (s % (count / 2));
        std::string want = (s / (count / 2)) % 2 == 0 ? "ON" : "OFF";
        size_t from = client.count();
        auto a = bench::Clock::now();
        client.publish("karvel/" + unit_id(i) + "/channel/3/set", want);
        auto m = client.wait_for("karvel/" + unit_id(i) + "/channel/3", want, 10000, from);
        if (!m) {
            fprintf(stderr, "mqtt_bench: a command to unit %d never was confirmed\n", i);
            return 1;
        }
        commands.push_back(ms_since(a, m->at));
    }
    double cmd_seconds = bench::micros(cmd_t0, bench::Clock::now()) / 1e6;
    double cmd_cpu = (cpu_seconds(daemon.pid()) - cmd_cpu0) / cmd_seconds;

    bench::Stats e = bench::summarize(echo), in = bench::summarize(inputs), c = bench::summarize(commands);
    printf("karveld, %d simulated units polled at 1 Hz (%d photocoupler, %d relay boards), local mosquitto\n", count,
           (count + 1) / 2, count / 2);
    printf("  all units on the broker after start: %.0f ms\n", all_up_ms);
    print("input change to its MQTT message", in, "ms");
    printf("    p99 beside the poll period (1000 ms): %.3f; goal: within the period + 5 ms\n", in.p99 / 1000);
    print("command on its set topic to confirmed state", c, "ms");
    print("a message's round trip through the broker", e, "ms");
    printf("    command p50 / broker round trip p50: %.1f; goal: command p99 under 20 ms\n", c.median / e.median);
    printf("  daemon CPU while polling: %.1f %% of one core (%.1f %% while taking %.0f commands/s one after another)\n",
           steady_cpu * 100, cmd_cpu * 100, samples / cmd_seconds);
    printf("  daemon resident memory: %.1f MB (%.1f kB per unit)\n", rss / 1024.0, (double)rss / count);
    daemon.stop();
    broker.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
