// karveld: the daemon that drives the configured Karvel units through the
// engine and serves them through its rooms (MQTT, the web page, Modbus),
// all on one Boost.Asio event loop.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "config/settings.h"
#include "shared/daemon.h"
#include "shared/descriptors.h"
#include "shared/figures.h"
#include "shared/room.h"
#include "shared/units.h"
#include "history/room.h"
#include "log/fold_timer.h"
#include "log/log.h"
#include "web/room.h"
#include "mqtt/room.h"
#include "modbus/room.h"
#include "sparkplug/room.h"
#include "state/room.h"

namespace {

using karveld::Config;
using karveld::Log;
using karveld::Room;

void notify(const char *state) {
#ifdef KARVELD_SYSTEMD
    // The 0 leaves NOTIFY_SOCKET in the environment, so later notifications still find it.
    sd_notify(0, state);
#else
    (void)state;
#endif
}

// The rooms that the configuration switches on, each built from the
// daemon's shared services and started in this order (the history first,
// so that the web room finds it). A new room adds its line here.
std::vector<std::unique_ptr<Room>> make_rooms(karveld::Daemon &daemon) {
    const Config &config = daemon.config;
    std::vector<std::unique_ptr<Room>> rooms;
    if (config.history.enabled) rooms.push_back(std::make_unique<karveld::history::HistoryRoom>(daemon));
    if (config.web.enabled) rooms.push_back(std::make_unique<karveld::web::WebRoom>(daemon));
    if (config.mqtt.enabled) rooms.push_back(std::make_unique<karveld::mqtt::MqttRoom>(daemon));
    if (config.sparkplug.enabled) rooms.push_back(std::make_unique<karveld::sparkplug::SparkplugRoom>(daemon));
    if (config.modbus.enabled) rooms.push_back(std::make_unique<karveld::modbus::ModbusRoom>(daemon));
    return rooms;
}

// Reads the configuration, saying every error and warning on stderr, or
// in the log once it runs.
bool load(const std::string &path, Config &config, Log *log, karveld::NameLookup lookup) {
    std::vector<karveld::ConfigError> errors;
    bool good = karveld::load_config(path, config, errors, lookup);
    for (const karveld::ConfigError &e : errors) {
        if (log) log->err(karveld::format_error(path, e));
        else std::fprintf(stderr, "karveld: %s\n", karveld::format_error(path, e).c_str());
    }
    if (!good) return false;
    for (const karveld::ConfigError &w : config.warnings) {
        if (log) log->warn(karveld::format_error(path, w));
        else std::fprintf(stderr, "karveld: warning: %s\n", karveld::format_error(path, w).c_str());
    }
    return true;
}

// The running daemon: its rooms over the one loop, its signals (SIGHUP
// reloads, SIGTERM stops) and what it tells systemd.
class Service {
public:
    Service(Config config, Log &log)
        : config_(std::move(config)), started_(config_), log_(log), fold_timer_(loop_, log),
          engine_(loop_, engine_options(config_, log)), shared_{loop_, engine_, config_, log_, figures_},
          signals_(loop_, SIGTERM, SIGINT, SIGHUP), stop_bound_(loop_), watchdog_(loop_) {}

    int run() {
        // Read before the engine gets its units: they start with what it remembers.
        try {
            state_ = std::make_unique<karveld::state::StateRoom>(shared_);
        } catch (const std::exception &e) {
            const std::string why = "state_dir " + config_.daemon.state_dir + ": " + e.what();
            log_.err(karveld::format_error(config_.path, {config_.daemon.state_dir_line, why}));
            return 2;
        }
        state_->remember(config_);
        karveld::apply_units(engine_, {}, config_.units);
        engine_.set_rules(config_.rules);
        try {
            state_->start();
            rooms_ = make_rooms(shared_);
            for (auto &room : rooms_) room->start();
        } catch (const std::exception &e) {
            log_.err(e.what());
            return 1;
        }
        wait_signal();
        // Ready once every room serves: a listener whose name is looked up
        // beside the loop may come after the loop has started.
        unready_ = rooms_.size();
        if (unready_ == 0) ready();
        for (auto &room : rooms_)
            room->when_ready([this](const std::string &why) {
                if (!why.empty()) return failed(why);
                if (--unready_ == 0) ready();
            });
        loop_.run();
        return exit_code_;
    }

private:
    void ready() {
        if (stopping_) return;
        std::string names;
        for (auto &room : rooms_) names += std::string(names.empty() ? "" : ", ") + room->name();
        log_.note("started as " + config_.daemon.id + " with " + std::to_string(config_.units.size()) +
                  (config_.units.size() == 1 ? " unit" : " units") + "; rooms: " + (names.empty() ? "none" : names));
        notify("READY=1");
        start_watchdog();
    }

    // A room that can't serve what it was given ends the start, as a
    // failure before the loop ran does; the rooms that began stop first.
    void failed(const std::string &why) {
        log_.err(why);
        if (stopping_) return;
        exit_code_ = 1;
        stop();
    }

    static karvel::engine::Options engine_options(const Config &config, Log &log) {
        karvel::engine::Options o;
        o.log = log.at(Log::notice);
        o.threads = static_cast<unsigned>(config.daemon.threads);
        return o;
    }

    // Under WatchdogSec=, WATCHDOG=1 at half the interval from the loop
    // itself: a loop that is stuck sends none, and systemd restarts it.
    void start_watchdog() {
#ifdef KARVELD_SYSTEMD
        uint64_t usec = 0;
        if (!std::getenv("NOTIFY_SOCKET") || sd_watchdog_enabled(0, &usec) <= 0 || usec < 2) return;
        watchdog_every_ = std::chrono::microseconds(static_cast<int64_t>(usec / 2));
        keep_watchdog();
#endif
    }
    void keep_watchdog() {
        watchdog_.expires_after(watchdog_every_);
        watchdog_.async_wait([this](const boost::system::error_code &ec) {
            if (ec) return;
            notify("WATCHDOG=1");
            keep_watchdog();
        });
    }

    void wait_signal() {
        signals_.async_wait([this](const boost::system::error_code &ec, int signal) {
            if (ec) return;
            if (signal == SIGHUP) {
                reload();
                // One async_wait delivers one signal, so it is armed again after a reload. It
                // isn't after stop(), so a second SIGTERM can't restart the countdown.
                wait_signal();
            } else {
                stop();
            }
        });
    }

    void reload() {
        notify("RELOADING=1");
        Config next;
        // No blocking name lookup here, on the loop: the rooms resolve theirs.
        if (!load(config_.path, next, &log_, karveld::NameLookup::later)) {
            log_.err("reload failed: the configuration has errors; keeping the one in use");
        } else {
            // The settings table says which changes wait for a restart, and
            // they are said at each reload until one applies them; the
            // rooms take the others.
            std::string waiting;
            for (const std::string &key : karveld::restart_changes(started_, next))
                waiting += (waiting.empty() ? "" : ", ") + key;
            if (!waiting.empty()) log_.warn("changes that take effect when karveld restarts: " + waiting);
            for (auto &room : rooms_) room->reload(next);
            state_->reload(next);
            state_->remember(next);
            karveld::UnitChanges c = karveld::apply_units(engine_, config_.units, next.units);
            engine_.set_rules(next.rules);
            config_ = std::move(next);
            log_.note("reloaded: " + std::to_string(c.added.size()) + " units added, " +
                      std::to_string(c.removed.size()) + " removed, " + std::to_string(c.changed.size()) + " changed");
        }
        notify("READY=1");
    }

    // Each room finishes its work (the MQTT bridge goes offline first); the
    // loop ends when all have, or after a bound when a room can't.
    void stop() {
        if (stopping_) return;
        stopping_ = true;
        notify("STOPPING=1");
        log_.note("stopping");
        pending_ = rooms_.size() + 1;
        stop_bound_.expires_after(std::chrono::seconds(5));
        stop_bound_.async_wait([this](const boost::system::error_code &ec) {
            if (!ec) {
                log_.warn("a room did not finish within 5 s; stopping anyway");
                loop_.stop();
            }
        });
        auto finished = [this] {
            if (--pending_ == 0) loop_.stop();
        };
        for (auto &room : rooms_) room->stop(finished);
        // Last: what the rooms' stops still remembered is on disk too.
        state_->stop(finished);
    }

    Config config_;
    const Config started_; // what the settings that wait for a restart hold until then
    Log &log_;
    boost::asio::io_context loop_;
    karveld::FoldTimer fold_timer_; // before the rooms, so that it ends the windows after them
    karveld::Figures figures_;      // outlives the engine, whose last answers the rooms still count
    karvel::engine::Engine engine_;
    karveld::Daemon shared_;                           // what every room is built from
    std::unique_ptr<karveld::state::StateRoom> state_; // outlives the rooms, which remember through it
    std::vector<std::unique_ptr<Room>> rooms_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer stop_bound_;
    boost::asio::steady_timer watchdog_;
    std::chrono::microseconds watchdog_every_{0};
    size_t pending_ = 0;
    size_t unready_ = 0; // rooms not yet serving
    bool stopping_ = false;
    int exit_code_ = 0;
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
    // The check and the start read and check alike, so that a file that
    // passes the check never ends in a failed start.
    Config config;
    if (!load(path, config, nullptr, karveld::NameLookup::now)) return 2;
    if (check) {
        std::printf("%s: the configuration is good (%zu unit%s)\n", path.c_str(), config.units.size(),
                    config.units.size() == 1 ? "" : "s");
        return 0;
    }
    // A peer that goes away must not end the daemon through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    Log log;
    // Clients' descriptors are bounded by what the soft limit leaves after
    // the units (shared/descriptors.h): the more it allows, the better.
    if (std::string why = karveld::raise_descriptor_limit(); !why.empty())
        log.warn("cannot raise the descriptor limit to its hard limit: " + why);
    Service service(std::move(config), log);
    return service.run();
}
