// What the daemon's tests stand on: simulated units in a private test
// network, a real mosquitto broker on a port of its own, and the karveld
// binary started with a configuration file. Every process starts with a
// readiness signal (a line it prints) and is stopped by its PID.
//
//   class MyTest : public DaemonFixture {};
//   TEST_F(MyTest, Example) {
//       karvel_sim::Unit &unit = add_unit("192.168.50.10");  // relays on every channel
//       start_broker();                                        // mosquitto on 127.0.0.1:1883
//       Karveld &d = start_daemon(mqtt_section() + unit_section("hall", "192.168.50.10"));
//       // d is ready (its rooms run); d.wait_for("text") waits for a log line,
//       // d.reload(text) rewrites its file and sends SIGHUP, d.stop() ends it.
//   }
//
// A room without MQTT: start_daemon("[mqtt]\nenabled = false\n[web]\n" + unit_section(...)).
// logged_process.h and broker.h serve benchmarks too (no GoogleTest there).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logged_process.h"
#include "broker.h"
#include "testnet.h"
#include "unit.h"

// The karveld binary with a configuration file; its log is its output.
class Karveld : public LoggedProcess {
public:
    Karveld(const std::string &config_path, const std::vector<std::string> &more = {}, const std::string &netns = "",
            std::vector<std::string> env = {})
        : LoggedProcess(args(config_path, more), netns, std::move(env)), config_path_(config_path) {}

    // True once it logged that it started (its rooms are running).
    bool ready(int ms = 10000) { return wait_for("started as", ms); }
    // Writes a new configuration and sends SIGHUP; true once it reloaded or
    // refused the file ("reloaded: ..." or "reload failed: ...", its last line).
    bool reload(const std::string &config_text) {
        std::ofstream(config_path_) << config_text;
        size_t from = size();
        signal(SIGHUP);
        return wait_for("reload", 10000, from);
    }

private:
    static std::vector<std::string> args(const std::string &path, const std::vector<std::string> &more) {
        std::vector<std::string> a{KARVELD_PATH, "--config", path};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::string config_path_;
};

// Runs karveld with args to its end: its exit status and its output
// (status -1: it ran on past ms and was killed).
struct KarveldRun {
    int status;
    std::string output;
};
inline KarveldRun run_karveld(const std::vector<std::string> &args, int ms = 30000) {
    std::vector<std::string> a{KARVELD_PATH};
    a.insert(a.end(), args.begin(), args.end());
    LoggedProcess p(a);
    int status = p.wait(ms);
    return {status, p.output()};
}

// One test's world: a directory of its own, one test network for units
// (192.168.50.0/24 with the host at .1), a broker and the daemon on demand,
// whose state_dir is state_dir().
class DaemonFixture : public testing::Test {
protected:
    DaemonFixture() {
        char tmpl[] = "/tmp/karveld-test-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        network_ = net_.add_network("192.168.50.1/24");
        // Every daemon of the test remembers in the test's own directory
        // (as systemd's StateDirectory= would tell it), never in /var/lib.
        setenv("STATE_DIRECTORY", state_dir().c_str(), 1);
    }
    ~DaemonFixture() override {
        daemon_.reset();
        brokers_.clear();
        units_.clear();
        if (dir_ != "/tmp") std::filesystem::remove_all(dir_);
    }

    // A simulated unit at ip (on 192.168.50.0/24), relays on every channel
    // unless photocouplers says otherwise (0, 1, 3, 5, 7 as karvel-sim's --kinds).
    karvel_sim::Unit &add_unit(const std::string &ip, int photocouplers = 0, const std::string &mac = "") {
        karvel_sim::UnitConfig c;
        c.ip = ip;
        c.mac = mac.empty() ? mac_for(ip) : mac;
        c.photocouplers = photocouplers;
        std::string error;
        units_.push_back(karvel_sim::start_unit(net_, network_, c, &error));
        EXPECT_TRUE(units_.back()) << error;
        return *units_.back();
    }

    // A broker on 127.0.0.1:port (each test runs in a network of its own).
    Broker &start_broker(int port = 1883, const std::string &extra = "") {
        brokers_.push_back(
            std::make_unique<Broker>(dir_, "broker" + std::to_string(brokers_.size()), "127.0.0.1", port, extra));
        EXPECT_TRUE(brokers_.back()->ready()) << brokers_.back()->process().output();
        return *brokers_.back();
    }

    // The daemon with this configuration, ready (or the test fails).
    Karveld &start_daemon(const std::string &config_text, const std::vector<std::string> &more = {}) {
        std::string path = write_file("karveld.toml", config_text);
        daemon_ = std::make_unique<Karveld>(path, more);
        EXPECT_TRUE(daemon_->ready()) << daemon_->output();
        return *daemon_;
    }
    Karveld &daemon() { return *daemon_; }

    // [daemon] and [mqtt] for the broker at url (the first one's by default).
    std::string mqtt_section(const std::string &id = "test", std::string url = "", const std::string &more = "") {
        if (url.empty()) url = brokers_.empty() ? "mqtt://127.0.0.1:1883" : brokers_.front()->url();
        return "[daemon]\nid = \"" + id + "\"\n\n[mqtt]\nurl = \"" + url + "\"\n" + more + "\n";
    }
    // A [[unit]] table; more: further lines ("poll_ms = 50\n").
    static std::string unit_section(const std::string &id, const std::string &ip, const std::string &more = "") {
        return "[[unit]]\nid = \"" + id + "\"\nip = \"" + ip + "\"\npoll_ms = 50\n" + more + "\n";
    }

    std::string write_file(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    const std::string &dir() const { return dir_; }
    std::string state_dir() const { return dir_ + "/state"; }
    karvel_sim::TestNet &net() { return net_; }
    std::vector<std::unique_ptr<karvel_sim::Unit>> &units() { return units_; }
    std::vector<std::unique_ptr<Broker>> &brokers() { return brokers_; }

    // 00-20-4A-00-xx-yy from the last two bytes of ip.
    static std::string mac_for(const std::string &ip) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        char mac[20];
        snprintf(mac, sizeof mac, "00-20-4A-00-%02X-%02X", c & 0xff, d & 0xff);
        return mac;
    }

private:
    std::string dir_;
    karvel_sim::TestNet net_;
    int network_ = -1;
    std::vector<std::unique_ptr<karvel_sim::Unit>> units_;
    std::vector<std::unique_ptr<Broker>> brokers_;
    std::unique_ptr<Karveld> daemon_;
};
