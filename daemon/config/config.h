// karveld's configuration: the whole TOML file parsed and checked into
// one Config, every error with its line. A room reads its own section;
// nobody else parses the file.
//
// Rooms: [mqtt] runs unless it says `enabled = false` (its defaults reach
// a broker on this host); [web], [history] and [modbus] run when their
// table is in the file, unless it says `enabled = false`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <karvel/engine.hpp>

namespace karveld {

namespace engine = karvel::engine;

struct ConfigError {
    int line = 0; // 0: the file as a whole (it can't be read)
    std::string message;
};

struct DaemonSection {
    std::string id; // this daemon's id; default: the host name
};

struct MqttSection {
    bool enabled = true;
    std::string url = "mqtt://127.0.0.1:1883";
    bool tls = false; // mqtts://
    std::string host = "127.0.0.1";
    int port = 1883;       // default 1883, or 8883 with TLS
    std::string client_id; // default: karveld-<daemon id>
    std::string username;
    std::string password_file;
    std::string password; // read from password_file; never logged or shown
    std::string ca_file;
    std::string topic_prefix = "karvel";
    bool homeassistant = true;
    std::string discovery_prefix = "homeassistant";
};

struct WebSection {
    bool enabled = false;
    std::string listen = "127.0.0.1:8080";
    std::string token_file;
    std::string readonly_token_file;
    int max_connections = 256;         // open at once; lowered to the descriptors left for clients
    int max_connections_per_peer = 32; // from one address (an IPv6 /64)
};

struct HistorySection {
    bool enabled = false;
    std::string path = "/var/lib/karvel/history.db";
    int keep_days = 30;
};

struct ModbusSection {
    bool enabled = false;
    std::string listen = "127.0.0.1:1502";
};

struct UnitSection {
    engine::UnitConfig unit;                // what the engine drives
    std::chrono::seconds failsafe_after{0}; // > 0: outputs to write when the broker is gone this long
    std::uint8_t failsafe_outputs = 0;
    std::optional<int> modbus_id; // 1..247, unique
    int line = 0;                 // where its [[unit]] starts
};

struct Config {
    std::string path;
    DaemonSection daemon;
    MqttSection mqtt;
    WebSection web;
    HistorySection history;
    ModbusSection modbus;
    std::vector<UnitSection> units;

    const UnitSection *find_unit(const std::string &id) const;
};

// Parses text (read from `path`, which only names it) into config; every
// error goes into errors, in the order of the file. False on any error.
bool parse_config(const std::string &text, const std::string &path, Config &config, std::vector<ConfigError> &errors);
// Reads and parses the file at path.
bool load_config(const std::string &path, Config &config, std::vector<ConfigError> &errors);

// "FILE:LINE: message", or "FILE: message" for line 0.
std::string format_error(const std::string &path, const ConfigError &error);

// Parses "host:port" (an IPv4 address or a name; port 1..65535).
bool parse_listen(const std::string &text, std::string &host, std::uint16_t &port);

// True when the two would drive a unit alike (the engine needs no update).
bool same_unit(const engine::UnitConfig &a, const engine::UnitConfig &b);

} // namespace karveld
