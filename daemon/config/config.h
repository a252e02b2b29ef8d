// karveld's configuration: the whole TOML file parsed and checked into
// one Config, every error with its line. A room reads its own section;
// nobody else parses the file.
//
// Rooms: [mqtt] runs unless it says `enabled = false` (its defaults reach
// a broker on this host); [sparkplug], [web], [history] and [modbus] run when their
// table is in the file, unless it says `enabled = false`. The parser sets
// every value as the settings table (settings.h) says; the sections' own
// defaults serve a Config made by hand.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // The longest wait between a lost unit's attempts; a [[unit]] may set its own.
    std::chrono::milliseconds retry_max{5000};
    // What the daemon remembers across restarts; default: systemd's
    // $STATE_DIRECTORY (its first entry), else /var/lib/karveld.
    std::string state_dir;
    int state_dir_line = 0; // 0: the default
    // The engine's loops (engine::Options::threads): 0 automatic, else 1..64.
    int threads = 0;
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
    std::string ca_file;  // the file's path, credential:NAME resolved
    std::string topic_prefix = "karvel";
    bool homeassistant = true;
    std::string discovery_prefix = "homeassistant";
};

// The Sparkplug B edge node (docs/SPARKPLUG.md): a connection of its own,
// whose broker settings default to [mqtt]'s.
struct SparkplugSection {
    bool enabled = false;
    std::string group_id;
    std::string edge_node_id;    // default: [daemon] id
    std::string primary_host_id; // "": births as soon as connected
    // url, host, port, tls, client_id, username, password and ca_file as in
    // [mqtt]; the rest of it is unused.
    MqttSection broker;
};

struct WebSection {
    bool enabled = false;
    std::string listen = "127.0.0.1:8080";
    // The dashboard's address for people (Home Assistant's link to it):
    // default http://LISTEN/, none for a wildcard listen address.
    std::string public_url;
    std::string token_file;
    std::string readonly_token_file;
    std::string token, readonly_token; // read from the two files; never logged or shown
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
    std::chrono::seconds idle_timeout{60}; // a client silent this long is closed; 0: never
};

// What the daemon keeps of a [unit.channel.N] beyond the engine's
// ChannelConfig (unit.per_channel).
struct ChannelSection {
    std::string device_class; // passed to Home Assistant; "": none
    int line = 0;             // where its table starts; 0: none in the file
};

struct UnitSection {
    engine::UnitConfig unit;                // what the engine drives (retry_max always set)
    std::chrono::seconds failsafe_after{0}; // > 0: outputs to write when the broker is gone this long
    std::uint8_t failsafe_outputs = 0;
    std::optional<int> modbus_id;           // 1..247, unique
    std::array<ChannelSection, 7> channels; // channel N is channels[N - 1]
    int line = 0;                           // where its [[unit]] starts
};

// A [[cover]] as it is read; it ends in its unit's unit.covers.
struct CoverSection {
    engine::CoverConfig cover;
    std::string unit;
    int line = 0;
};

// A [[rule]] as it is read: its two texts, parsed into rule (rule_text.h).
struct RuleSection {
    std::string when, act;
    engine::Rule rule;
    int line = 0;
};

struct Config {
    std::string path;
    DaemonSection daemon;
    MqttSection mqtt;
    SparkplugSection sparkplug;
    WebSection web;
    HistorySection history;
    ModbusSection modbus;
    std::vector<UnitSection> units;
    std::vector<engine::Rule> rules;   // the local rules, in the order of the file
    std::vector<ConfigError> warnings; // what is allowed but likely a mistake

    const UnitSection *find_unit(const std::string &id) const;
};

// Every table of the file and the keys it takes, from the settings table
// (settings.h): the parser refuses any other key and names the nearest of
// these; the example shows them all.
struct TableKeys {
    std::string_view table; // "mqtt", "unit" for [[unit]], "unit.channel.N"; "" for the file's top level
    std::vector<std::string_view> keys;
};
const std::vector<TableKeys> &known_keys();

// When a listen address's host name is looked up. The lookup blocks, so it
// is done at --check-config and at the start before the loop runs, never at
// a reload on the loop (the Modbus room then resolves asynchronously).
enum class NameLookup { now, later };

// Parses text (read from `path`, which only names it) into config; every
// error goes into errors, in the order of the file. False on any error.
// Beyond the text it reads the secrets and checks each file and folder the
// enabled rooms will use, so that what passes here also starts.
bool parse_config(const std::string &text, const std::string &path, Config &config, std::vector<ConfigError> &errors,
                  NameLookup lookup = NameLookup::later);
// Reads and parses the file at path.
bool load_config(const std::string &path, Config &config, std::vector<ConfigError> &errors,
                 NameLookup lookup = NameLookup::later);

// "FILE:LINE: message", or "FILE: message" for line 0.
std::string format_error(const std::string &path, const ConfigError &error);

// The forms a listen address takes: a name or an address that the Modbus
// room looks up, or the numeric address that the web server binds
// ("localhost" standing for 127.0.0.1).
enum class ListenForm { host, numeric };
// Parses "HOST:PORT" or "[V6]:PORT" (port 1..65535) in that form; host:
// the name or the numeric address.
bool parse_listen(const std::string &text, ListenForm form, std::string &host, std::uint16_t &port);
// Beyond loopback the page would switch relays for anyone who reaches it:
// a token is the condition of listening there. Why a numeric listen can't
// be served without a token; "" when it can (or does not parse).
std::string web_listen_refusal(const std::string &listen, bool has_token);

// state_dir is a directory that the daemon can write, or one it can create
// (its nearest existing parent is); why says what is wrong otherwise.
bool usable_state_dir(const std::string &dir, std::string &why);

// True when the two would drive a unit alike (the engine needs no update).
bool same_unit(const engine::UnitConfig &a, const engine::UnitConfig &b);

} // namespace karveld
