// The Modbus room: karveld's units behind a Modbus TCP server, each at its
// modbus_id, on the loopback address unless [modbus] listen says otherwise.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/figures.h"
#include "core/room.h"
#include "server.h"

namespace karveld {

class ModbusRoom : public Room {
public:
    // figures: where the writes are counted as commands (may be null).
    ModbusRoom(boost::asio::io_context &loop, engine::Engine &engine, const Config &config, Log &log,
               Figures *figures = nullptr);

    const char *name() const override { return "modbus"; }
    void start() override;
    void when_ready(std::function<void(const std::string &why)> ready) override;
    void stop(std::function<void()> done) override;
    void reload(const Config &config) override;

private:
    static std::map<int, std::string> units_of(const Config &config);
    void set_limit(const Config &config);

    Log &log_;
    std::string listen_;
    std::optional<std::string> started_;                  // "" or why not, once the first listener is settled
    std::function<void(const std::string &)> ready_; // waits for it
    modbus::Server server_;
};

} // namespace karveld
