// karveld: the daemon that drives the configured Karvel units through the
// engine and serves them through its rooms (MQTT, the web page, Modbus),
// all on one Boost.Asio event loop.
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <karvel/engine.hpp>

#ifdef KARVELD_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "config/config.h"
#include "core/descriptors.h"
#include "core/room.h"
#include "core/units.h"
#include "history/room.h"
#include "log/log.h"
#include "web/room.h"
#include "mqtt/mqtt_room.h"
#include "modbus/room.h"

namespace {

using karveld::Config;
using karveld::Log;
using karveld::Room;

void notify(const char *state) {
#ifdef KARVELD_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

// The rooms that the configuration switches on, each over the one loop and
// engine. A new room adds its line here.
std::vector<std::unique_ptr<Room>> make_rooms(boost::asio::io_context &loop, karvel::engine::Engine &engine,
                                              const Config &config, Log &log) {
    std::vector<std::unique_ptr<Room>> rooms;
    karveld::HistoryRoom *history =
        config.history.enabled ? new karveld::HistoryRoom(loop, engine, config, log) : nullptr;
    if (history) rooms.emplace_back(history);
    if (config.web.enabled) rooms.push_back(std::make_unique<karveld::WebRoom>(loop, engine, config, log, history));
    if (config.mqtt.enabled) rooms.push_back(std::make_unique<karveld::mqtt::MqttRoom>(loop, engine, config, log));
    if (config.modbus.enabled) rooms.push_back(std::make_unique<karveld::ModbusRoom>(loop, engine, config, log));
    return rooms;
}

bool load(const std::string &path, Config &config, Log *log) {
    std::vector<karveld::ConfigError> errors;
    if (karveld::load_config(path, config, errors)) return true;
    for (const karveld::ConfigError &e : errors) {
        if (log) log->err(karveld::format_error(path, e));
        else std::fprintf(stderr, "karveld: %s\n", karveld::format_error(path, e).c_str());
    }
    return false;
}

class Daemon {
public:
    Daemon(Config config, Log &log)
        : config_(std::move(config)), log_(log), engine_(loop_, engine_options(log)),
          signals_(loop_, SIGTERM, SIGINT, SIGHUP), stop_bound_(loop_) {}

    int run() {
        karveld::apply_units(engine_, {}, config_.units);
        try {
            rooms_ = make_rooms(loop_, engine_, config_, log_);
            for (auto &room : rooms_) room->start();
        } catch (const std::exception &e) {
            log_.err(e.what());
            return 1;
        }
        wait_signal();
        std::string names;
        for (auto &room : rooms_) names += std::string(names.empty() ? "" : ", ") + room->name();
        log_.note("started as " + config_.daemon.id + " with " + std::to_string(config_.units.size()) +
                  " units; rooms: " + (names.empty() ? "none" : names));
        notify("READY=1");
        loop_.run();
        return 0;
    }

private:
    static karvel::engine::Options engine_options(Log &log) {
        karvel::engine::Options o;
        o.log = log.at(Log::notice);
        return o;
    }

    void wait_signal() {
        signals_.async_wait([this](const boost::system::error_code &ec, int signal) {
            if (ec) return;
            if (signal == SIGHUP) {
                reload();
                wait_signal();
            } else {
                stop();
            }
        });
    }

    void reload() {
        notify("RELOADING=1");
        Config next;
        if (!load(config_.path, next, &log_)) {
            log_.err("reload failed: the configuration has errors; keeping the one in use");
        } else {
            if (next.mqtt.enabled != config_.mqtt.enabled || next.web.enabled != config_.web.enabled ||
                next.history.enabled != config_.history.enabled || next.modbus.enabled != config_.modbus.enabled)
                log_.warn("rooms switched on or off take effect when karveld restarts");
            for (auto &room : rooms_) room->reload(next);
            karveld::UnitChanges c = karveld::apply_units(engine_, config_.units, next.units);
            config_ = std::move(next);
            log_.note("reloaded: " + std::to_string(c.added.size()) + " units added, " +
                      std::to_string(c.removed.size()) + " removed, " + std::to_string(c.changed.size()) + " changed");
        }
        notify("READY=1");
    }

    // Each room finishes its work (the MQTT bridge goes offline first); the
    // loop ends when all have, or after a bound when a room can't.
    void stop() {
        notify("STOPPING=1");
        log_.note("stopping");
        pending_ = rooms_.size();
        stop_bound_.expires_after(std::chrono::seconds(5));
        stop_bound_.async_wait([this](const boost::system::error_code &ec) {
            if (!ec) {
                log_.warn("a room did not finish within 5 s; stopping anyway");
                loop_.stop();
            }
        });
        if (pending_ == 0) loop_.stop();
        for (auto &room : rooms_)
            room->stop([this] {
                if (--pending_ == 0) loop_.stop();
            });
    }

    Config config_;
    Log &log_;
    boost::asio::io_context loop_;
    karvel::engine::Engine engine_;
    std::vector<std::unique_ptr<Room>> rooms_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer stop_bound_;
    size_t pending_ = 0;
};

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"karveld: Karvel units on MQTT, the web and Modbus"};
    std::string path = "/etc/karvel/karveld.toml";
    bool check = false, version = false;
    app.add_option("-c,--config", path, "the configuration file")->capture_default_str();
    app.add_flag("--check-config", check, "check the configuration, report every error and exit");
    app.add_flag("--version", version, "print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (version) {
        std::printf("karveld %s\n", KARVELD_VERSION);
        return 0;
    }
    Config config;
    if (!load(path, config, nullptr)) return 2;
    if (check) {
        std::printf("%s: the configuration is good (%zu units)\n", path.c_str(), config.units.size());
        return 0;
    }
    // A peer that goes away must not end the daemon through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Log log;
    // Clients' descriptors are bounded by what the soft limit leaves after
    // the units (core/descriptors.h): the more it allows, the better.
    if (std::string why = karveld::raise_descriptor_limit(); !why.empty())
        log.warn("cannot raise the descriptor limit to its hard limit: " + why);
    Daemon daemon(std::move(config), log);
    return daemon.run();
}
