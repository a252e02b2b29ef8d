// karvel/engine.hpp - drives many Karvel units at once on one Boost.Asio
// event loop: each unit has its own exchange, so no unit waits for another.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace karvel::engine {

// Result codes: every library ERR_ code (karvel.h) keeps its value and
// meaning; the engine adds its own below -2000 for what only it can say.
enum : int {
    ENGINE_UNIT_OFFLINE = -2001,      // the unit is offline and the command asked not to wait
    ENGINE_UNKNOWN_UNIT = -2002,      // no unit with that id
    ENGINE_UNIT_REMOVED = -2003,      // the unit was removed while the command waited
    ENGINE_NOT_A_RELAY = -2004,       // the channel is a photocoupler input, not a relay
    ENGINE_BAD_ARGUMENT = -2005,      // channel outside 1..7, value outside 0..127, pulse <= 0
    ENGINE_DEADLINE = -2006,          // the command's deadline passed before it could run
    ENGINE_EXCHANGE_DEADLINE = -2007, // the exchange's overall deadline passed (a trickling unit)
    ENGINE_STOPPED = -2008,           // the engine stopped before the command ran
    ENGINE_BUSY = -2009,              // the unit's queue holds Engine::queue_cap commands already
};

// The name (ERR_… / ENGINE_…) and a one-line English description of any code.
const char *code_name(int code);
const char *code_description(int code);

enum class OnReturn { leave, restore, off };

// Who asked for a change of the outputs: a short name carried by each
// command and by the outputs_confirmed event it gives. An open set, so that
// new callers (rules, timers) need nothing here; these are the known ones.
namespace source {
inline constexpr const char *api = "api";             // a command that named no source
inline constexpr const char *mqtt = "mqtt";           // a command on an MQTT set topic
inline constexpr const char *web = "web";             // the web page, as "web:<role>" (web:control)
inline constexpr const char *modbus = "modbus";       // a Modbus TCP write
inline constexpr const char *failsafe = "failsafe";   // the outputs written while the broker stays away
inline constexpr const char *pulse = "pulse";         // a pulse's timed end
inline constexpr const char *on_return = "on_return"; // the write when a unit comes back (restore, off)
inline constexpr const char *other = "other";         // a poll found the outputs changed outside this engine
} // namespace source

struct UnitConfig {
    std::string id;                      // stable key, unique in the engine
    std::string ip;                      // dotted decimal; empty when found by mac
    std::string mac;                     // "00-20-4A-E0-57-57"; empty when ip is given
    std::string name;                    // shown to people; defaults to id
    std::chrono::milliseconds poll{200}; // period of the read exchange
    std::array<std::string, 7> channels; // optional names of channels 1..7
    OnReturn on_return = OnReturn::leave;
    // The outputs last commanded before this engine started (a daemon's
    // memory across its restarts); with on_return = restore the unit's
    // first exchange writes them.
    std::optional<std::uint8_t> commanded;
    int debounce = 1;           // an input level counts once read this many times in a row
    // The longest wait between attempts while the unit is offline; nullopt: Options::backoff_max.
    std::optional<std::chrono::milliseconds> retry_max;
    std::uint16_t port = 30704; // pin-control port (tests may move it)
};

// What the engine knows of a unit; every field is the unit's confirmed state.
struct UnitState {
    std::string id, name, ip, mac;       // ip may change when found by mac
    std::array<std::string, 7> channels; // names (empty: "Channel N")
    bool known = false;                  // a good exchange has happened since add
    bool online = false;
    int result = 0;                                    // code of the last exchange (0 ok)
    std::uint8_t inputs = 0;                           // levels of the photocoupler channels, bit 0 = channel 1
    std::uint8_t outputs = 0;                          // the relay outputs the unit last confirmed (written or read)
    std::optional<std::uint8_t> commanded;             // the outputs last commanded and confirmed: what restore writes
    int status = 127;                                  // the unit's status code: 0, 1, 7, 31, 127
    std::uint8_t photocouplers = 0x7f;                 // channel kinds: bit set = photocoupler input
    std::chrono::microseconds rtt{0};                  // duration of the last good exchange
    std::uint64_t seq = 0;                             // sequence number of the unit's last event
    std::chrono::system_clock::time_point last_seen{}; // wall clock of the last good exchange
    std::uint64_t exchanges = 0, failures = 0;         // counters for metrics
    std::string source;                                // who made the last confirmed change of outputs ("": none yet)
};

enum class EventKind {
    inputs_changed,       // old_bits/new_bits: input levels; changed: which channels
    outputs_confirmed,    // new_bits: outputs the unit confirmed (each command's write, and restore/off)
    kinds_changed,        // old_bits/new_bits: photocoupler masks
    availability_changed, // online, code: why offline (the ERR_ code)
    address_changed,      // a unit found by mac moved: state.ip is the new address
    unit_added,
    unit_removed,
};

// "inputs_changed", "outputs_confirmed", … : the kind as the rooms name it.
const char *event_name(EventKind kind);

struct Event {
    EventKind kind;
    std::string unit;  // the unit's id
    std::uint64_t seq; // per-unit, starts at 1, +1 per event
    std::chrono::steady_clock::time_point time;
    std::chrono::system_clock::time_point wall;
    std::uint8_t old_bits = 0, new_bits = 0, changed = 0;
    bool online = false;
    int code = 0;
    UnitState state;    // the unit's state after the event
    std::string source; // outputs_confirmed: who asked for it (source::…); empty on the other kinds
};

// The answer to a command, given exactly once.
struct CommandResult {
    int result = 0;           // 0, an ERR_ code or an ENGINE_ code
    std::uint8_t outputs = 0; // the outputs the unit confirmed (when result is 0)
    std::uint8_t inputs = 0;  // the inputs read in the same exchange
    int status = 127;
};
using CommandDone = std::function<void(const CommandResult &)>;

// How long a command may wait for an offline or busy unit (at most
// Engine::longest_wait); nullopt: fail at once with ENGINE_UNIT_OFFLINE
// when the unit is offline.
using Wait = std::optional<std::chrono::milliseconds>;

struct Found {           // one answer of a discovery
    std::string mac, ip; // "00-20-4A-E0-57-57", dotted decimal
    std::string network; // the broadcast address it answered on
};

struct Options {
    std::chrono::milliseconds wait{5000};              // bound of each connect / read wait
    std::chrono::milliseconds exchange_deadline{8000}; // overall bound of one exchange
    // A lost unit's attempts: backoff_min apart, doubling up to backoff_max,
    // so that a unit that answers again is seen within backoff_max.
    std::chrono::milliseconds backoff_min{1000}, backoff_max{5000};
    std::function<void(const std::string &line)> log; // one line per unit lost/back; may be empty
    // Where discovery sends its query (and finds units given by mac):
    // broadcast or unit addresses; empty: each broadcast address of the
    // host's interfaces.
    std::vector<std::string> networks;
    // Every unit polls at once when added; stagger then gives its later
    // polls a phase of their own within the period (at most a second), so
    // that many units do not all poll at once; false: all keep the phase
    // of their first poll (rounds, as the benchmarks take them).
    bool stagger = true;
};

class Subscription; // RAII: unsubscribes when destroyed

class Engine {
public:
    Engine(boost::asio::io_context &loop, Options options = {});
    ~Engine(); // fails every pending command with ENGINE_STOPPED
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Loop thread only.
    void add_unit(UnitConfig config); // replaces a unit of the same id (update)
    void remove_unit(const std::string &id);
    std::vector<UnitState> snapshot() const; // every unit, in the order added
    std::optional<UnitState> unit(const std::string &id) const;

    // on_snapshot gets every unit's state once, at once; then on_event gets
    // every later event in order, so nothing falls between the two.
    [[nodiscard]] std::unique_ptr<Subscription>
    subscribe(std::function<void(const std::vector<UnitState> &)> on_snapshot,
              std::function<void(const Event &)> on_event);

    // Commands: callable from any thread (posted into the loop); `done` runs
    // in the loop's thread, exactly once. Commands go ahead of polls.
    // `source` says who asked; the outputs_confirmed event carries it.
    void set_outputs(const std::string &id, std::uint8_t value, Wait wait, CommandDone done,
                     std::string source = source::api);
    // Only the channels in mask (bit 0 = channel 1) change; the rest keep
    // the unit's confirmed outputs.
    void set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values, Wait wait, CommandDone done,
                      std::string source = source::api);
    // Switches channel (1..7) on, then off again after `length` (also across polls).
    // `done` answers the switch-on; the switch-off follows as an exchange of
    // its own (an outputs_confirmed event of source::pulse), retried until the unit takes it.
    void pulse(const std::string &id, int channel, std::chrono::milliseconds length, Wait wait, CommandDone done,
               std::string source = source::api);
    void read_now(const std::string &id, Wait wait, CommandDone done);

    // Every unit that answers on each of the host's networks; done runs in
    // the loop with the answers, one per (mac, ip), in a stable order.
    // Answers are counted as the same when (mac, ip) is; see the bounds below.
    void discover(std::function<void(std::vector<Found>, int result)> done);

    boost::asio::io_context &loop();

    // Discovery's bounds: the wait per network after the last new answer,
    // the most any network is searched, and the most answers kept.
    static constexpr std::chrono::milliseconds discovery_quiet{5000}, discovery_limit{15000};
    static constexpr std::size_t discovery_cap = 4096;

    // Commands' bounds: the most that wait in one unit's queue (a further
    // one fails at once with ENGINE_BUSY), and the longest wait a command
    // keeps (a longer one is cut to it).
    static constexpr std::size_t queue_cap = 64;
    static constexpr std::chrono::milliseconds longest_wait{60000};

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Subscription {
public:
    virtual ~Subscription() = default;
};

} // namespace karvel::engine
