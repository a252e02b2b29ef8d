#include "room.h"

#include <algorithm>
#include <stdexcept>

#include "core/descriptors.h"

namespace karveld {

ModbusRoom::ModbusRoom(boost::asio::io_context &, engine::Engine &engine, const Config &config, Log &log,
                       Figures *figures)
    : log_(log), listen_(config.modbus.listen),
      server_(
          engine, log.at(Log::info),
          [&log](const std::string &key, const std::string &line) { log.folded(Log::info, key, line); }, figures) {
    server_.set_units(units_of(config));
    server_.set_idle_timeout(config.modbus.idle_timeout);
    set_limit(config);
}

// The client cap: at most MAX_CLIENTS, and never more than Modbus's share
// of the descriptors the units leave.
void ModbusRoom::set_limit(const Config &config) {
    std::size_t share = client_share(config, descriptor_limit());
    std::size_t cap = std::min(modbus::Server::MAX_CLIENTS, share);
    if (cap < modbus::Server::MAX_CLIENTS)
        log_.write(cap == 0 ? Log::error : Log::info,
                   "modbus: at most " + std::to_string(cap) + " clients (the descriptor limit leaves " +
                       std::to_string(share) + " for Modbus clients)");
    server_.set_max_clients(cap);
}

std::map<int, std::string> ModbusRoom::units_of(const Config &config) {
    std::map<int, std::string> units;
    for (const UnitSection &u : config.units)
        if (u.modbus_id) units[*u.modbus_id] = u.unit.id;
    return units;
}

void ModbusRoom::start() {
    std::string host;
    std::uint16_t port = 0;
    if (!parse_listen(listen_, ListenForm::host, host, port))
        throw std::runtime_error("modbus: listen must be host:port: " + listen_);
    // A name is looked up beside the loop; the daemon waits for the
    // listener before it says it is ready.
    server_.start_async(host, port, [this](const std::string &why) {
        started_ = why;
        auto ready = std::move(ready_);
        ready_ = nullptr;
        if (ready) ready(why);
    });
}

void ModbusRoom::when_ready(std::function<void(const std::string &why)> ready) {
    if (started_) return ready(*started_);
    ready_ = std::move(ready);
}

void ModbusRoom::stop(std::function<void()> done) {
    server_.stop();
    done();
}

void ModbusRoom::reload(const Config &config) {
    server_.set_units(units_of(config));
    server_.set_idle_timeout(config.modbus.idle_timeout);
    set_limit(config);
    // Switching the room on or off waits for a restart, as every room's does.
    if (config.modbus.listen == listen_) return;
    // Another address: once it is bound, the old listener and its clients
    // go; until then, or when it can't be, the old one stays.
    std::string host, next = config.modbus.listen;
    std::uint16_t port = 0;
    if (!parse_listen(next, ListenForm::host, host, port)) return log_.err("modbus: listen must be host:port: " + next);
    // The lookup of a name must not hold up the loop.
    server_.start_async(host, port, [this, next](const std::string &error) {
        if (error.empty()) {
            listen_ = next;
            return;
        }
        log_.err(error + "; still listening at " + listen_);
    });
}

} // namespace karveld
