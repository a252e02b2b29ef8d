// Debian's mosquitto broker for tests and benchmarks.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logged_process.h"

// Debian's mosquitto, on address:port, ready once it says it runs.
class Broker {
public:
    // extra: more lines of mosquitto.conf (a bridge, say).
    Broker(const std::string &dir, const std::string &name, const std::string &address, int port,
           const std::string &extra = "", const std::string &netns = "")
        : conf_(dir + "/" + name + ".conf"), address_(address), port_(port), netns_(netns) {
        std::ofstream(conf_) << "listener " << port << " " << address << "\n"
                             << "allow_anonymous true\n"
                             << "persistence false\n"
                             << "set_tcp_nodelay true\n"
                             << "log_dest stderr\n"
                             << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                             << "log_timestamp false\n"
                             << extra;
        start();
    }
    bool start() {
        process_ = std::make_unique<LoggedProcess>(std::vector<std::string>{"mosquitto", "-c", conf_}, netns_);
        return ready_ = process_->wait_for(" running");
    }
    // Ends it by its PID (SIGTERM); start() brings it back on the same port.
    void stop() { process_->stop(); }
    void kill_now() { process_->kill_now(); }

    bool ready() const { return ready_; }
    int port() const { return port_; }
    const std::string &address() const { return address_; }
    std::string url() const { return "mqtt://" + address_ + ":" + std::to_string(port_); }
    LoggedProcess &process() { return *process_; }

private:
    std::string conf_, address_;
    int port_;
    std::string netns_;
    bool ready_ = false;
    std::unique_ptr<LoggedProcess> process_;
};
