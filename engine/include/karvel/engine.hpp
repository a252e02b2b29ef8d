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

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>

#include "karvel_engine_codes.h"

namespace karvel::engine {

// Result codes: every library ERR_ code (karvel.h) keeps its value and
// meaning; the engine adds its own below -2000 for what only it can say,
// as karvel_engine_codes.h lists them.
enum : int {
#define KARVEL_ENGINE_ENUM_ENTRY_(name, value, description) name = value,
    KARVEL_ENGINE_CODE_MAP(KARVEL_ENGINE_ENUM_ENTRY_)
#undef KARVEL_ENGINE_ENUM_ENTRY_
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
inline constexpr const char *sparkplug = "sparkplug"; // a Sparkplug B DCMD
inline constexpr const char *failsafe = "failsafe";   // the outputs written while the broker stays away
inline constexpr const char *pulse = "pulse";         // a pulse's timed end
inline constexpr const char *on_return = "on_return"; // the write when a unit comes back (restore, off)
inline constexpr const char *other = "other";         // a poll found the outputs changed outside this engine
inline constexpr const char *interlock = "interlock"; // a channel switched off so that another of its group may go on
inline constexpr const char *auto_off = "auto_off";   // a relay's auto-off time ran out
inline constexpr const char *cover = "cover";         // a cover's motion (its start, its end at a position or limit)
inline constexpr const char *rule = "rule";           // a local rule acting on a unit's event
} // namespace source

// What one channel does beyond its bit; every field is optional.
struct ChannelConfig {
    bool invert = false;                         // an input: the level read is inverted (a normally closed contact)
    bool press = false;                          // an input: single, double and long press events
    std::chrono::milliseconds press_double{400}; // a second press within this of the first release: double
    std::chrono::milliseconds press_long{800};   // held this long: long
    bool count = false;                          // an input: rising edges counted (after invert and debounce)
    std::chrono::milliseconds auto_off{0};       // a relay: switched off this long after any switch-on (0: never)
    std::chrono::milliseconds pulse{500};        // a relay: the length of a pulse that names none (a rule's)
};

// A cover (gate, blind, shutter) driven by two relays of one unit, which
// are interlocked with each other; its position is kept by time and set
// by its optional limit inputs.
struct CoverConfig {
    std::string id;                       // unique among the covers of its unit
    int open = 0, close = 0;              // the relays (1..7) that drive it open and closed
    std::chrono::milliseconds travel{0};  // full travel, end to end
    int open_limit = 0, closed_limit = 0; // photocoupler inputs (1..7) that say an end is reached; 0: none
};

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
    int debounce = 1; // an input level counts once read this many times in a row
    // The longest wait between attempts while the unit is offline; nullopt: Options::backoff_max.
    std::optional<std::chrono::milliseconds> retry_max;
    std::uint16_t port = 30704;               // pin-control port (tests may move it)
    std::array<ChannelConfig, 7> per_channel; // channel N is per_channel[N - 1]
    // Groups of relay channels (bit 0 = channel 1) of which at most one is
    // ever on; a cover's two relays form a group of their own besides.
    std::vector<std::uint8_t> interlock;
    // After one of a group is confirmed off, this long before another goes on.
    std::chrono::milliseconds interlock_wait{0};
    std::vector<CoverConfig> covers;
    std::array<std::uint64_t, 7> counts{}; // the counted channels' counts at start (a daemon's memory)
};

// A cover's motion as the rooms name it: "open", "opening", "closed", "closing", "stopped".
enum class CoverMotion { stopped, opening, closing, open, closed };
const char *cover_motion_name(CoverMotion motion);

struct CoverState {
    std::string id;
    CoverMotion motion = CoverMotion::stopped;
    // 0 closed … 100 open; nullopt while unknown (after a start, until a
    // limit or a full travel).
    std::optional<int> position;
};

// A press gesture of an input: "single", "double", "long".
enum class Press { single, double_press, long_press };
const char *press_name(Press press);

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
    std::array<std::uint64_t, 7> counts{};             // rising edges of the counted channels (others 0)
    std::uint8_t counted = 0;                          // which channels are counted (bit 0 = channel 1)
    std::vector<CoverState> covers;                    // in the order configured
};

enum class EventKind {
    inputs_changed,       // old_bits/new_bits: input levels; changed: which channels
    outputs_confirmed,    // new_bits: outputs the unit confirmed (each command's write, and restore/off)
    kinds_changed,        // old_bits/new_bits: photocoupler masks
    availability_changed, // online, code: why offline (the ERR_ code)
    address_changed,      // a unit found by mac moved: state.ip is the new address
    press,                // channel, press: a gesture on a press input
    count_changed,        // channel: state.counts[channel - 1] is the new count (an edge, or a reset)
    cover_changed,        // cover: its motion or position changed (state.covers)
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
    int channel = 0;    // press, count_changed: the channel (1..7)
    Press press = Press::single;
    std::string cover; // cover_changed: the cover's id
};

enum class CoverAction { open, close, stop, toggle, position };

// A local rule: when a unit's input does something, act on a channel or a
// cover of any unit of the engine, with or without anyone connected.
struct Rule {
    enum class When { rising, falling, change, single, double_press, long_press };
    enum class Do { on, off, toggle, pulse, follow, follow_inverted, cover };
    std::string unit; // the input's unit and channel
    int channel = 0;
    When when = When::change;
    std::string target; // the unit acted on
    int target_channel = 0;
    Do action = Do::toggle;
    std::chrono::milliseconds pulse{0};           // Do::pulse: 0 takes the target channel's ChannelConfig::pulse
    std::string cover;                            // Do::cover: the cover's id on the target unit
    CoverAction cover_action = CoverAction::stop; // Do::cover (not position)
};

// The answer to a command, given exactly once.
struct CommandResult {
    int result = 0;           // 0, an ERR_ code or an ENGINE_ code
    std::uint8_t outputs = 0; // the outputs the unit confirmed (when result is 0)
    std::uint8_t inputs = 0;  // the inputs read in the same exchange
    int status = 127;
};
using CommandDone = std::function<void(const CommandResult &)>;

// How long a command may wait for an offline or busy unit, named at each
// call: Wait::none() fails at once with ENGINE_UNIT_OFFLINE when the unit
// is offline; Wait::up_to(length) tries the unit at once and waits for it
// that long (at most Engine::longest_wait).
class Wait {
public:
    static constexpr Wait none() { return Wait(); }
    static constexpr Wait up_to(std::chrono::milliseconds length) { return Wait(length); }
    constexpr bool waits() const { return length_.has_value(); }
    constexpr std::chrono::milliseconds length() const { return length_.value_or(std::chrono::milliseconds(0)); }

private:
    constexpr Wait() = default;
    constexpr explicit Wait(std::chrono::milliseconds length) : length_(length) {}
    std::optional<std::chrono::milliseconds> length_;
};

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
    // The loops the units are spread over, the caller's own counted as the
    // first: 1 keeps every unit on it (today's single loop, no thread of
    // the engine's); N > 1 starts N - 1 threads with a loop each at once
    // (at most 64); 0 is automatic: the host's cores, at most 8, and never
    // more than one loop per 100 units, started as units are added. A new
    // unit goes to the started loop with the fewest units and stays there.
    unsigned threads = 0;
};

// Raises the process's soft limit of open files to its hard one, as the
// engine does when it starts: "" when it did (or had nothing to do), else why not.
std::string raise_file_limit();

class Subscription; // RAII: unsubscribes when destroyed (in the loop's thread)

// Threads: one runs the caller's loop. The commands (either form),
// reset_count and discover may be called from any thread: they are posted
// to their unit's loop; loop() only names the caller's. Everything else (adding,
// removing, reading, subscribing, and the destructor) is for the caller's
// loop's thread only: the thread running it, or, while none does, the one
// that made the engine; debug builds assert it. Every callback runs in
// that thread, a token's handler on its own executor, whichever loop its
// unit lives on. With several loops (Options::threads), snapshot() and
// unit() read the caller's mirror of each unit, kept by the events as they
// are delivered; add_unit and remove_unit take effect on the unit's loop
// just after: the unit is in snapshot() at once (seq 0 until its
// unit_added event comes), and leaves it at once, its unit_removed event
// and its commands' answers following.
class Engine {
public:
    Engine(boost::asio::io_context &loop, Options options = {});
    ~Engine(); // fails every pending command with ENGINE_STOPPED, then joins the engine's threads
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Loop thread only (asserted).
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
    // Switches channel (1..7) on, then off again after `length` (1 ms to
    // longest_pulse; also across polls).
    // `done` answers the switch-on; the switch-off follows as an exchange of
    // its own (an outputs_confirmed event of source::pulse), retried until the unit takes it.
    void pulse(const std::string &id, int channel, std::chrono::milliseconds length, Wait wait, CommandDone done,
               std::string source = source::api);
    void read_now(const std::string &id, Wait wait, CommandDone done);
    // Moves a cover: open, close, stop, toggle, or to `position` (0..100,
    // CoverAction::position only). `done` answers once the motion started
    // (its relay confirmed on) or, for stop, once both relays are off.
    void cover(const std::string &id, const std::string &cover, CoverAction action, int position, Wait wait,
               CommandDone done, std::string source = source::api);
    // Sets a counted channel's count to 0 (a count_changed event); `done`
    // answers in the loop; ENGINE_BAD_ARGUMENT when the channel is not counted.
    void reset_count(const std::string &id, int channel, CommandDone done);
    // The local rules, replacing those before (loop thread only).
    void set_rules(std::vector<Rule> rules);

    // The same four commands with an Asio completion token: a callback,
    // use_awaitable, use_future, deferred, … . Each completes once with
    // void(CommandResult), on the handler's associated executor (the
    // loop's when it has none), and runs through the callback form above;
    // `source` as there.
    template <typename Token>
    auto async_set_outputs(const std::string &id, std::uint8_t value, Wait wait, Token &&token,
                           std::string source = source::api) {
        return boost::asio::async_initiate<Token, void(CommandResult)>(
            [this](auto handler, const std::string &unit, std::uint8_t v, Wait w, std::string s) {
                set_outputs(unit, v, w, done_for(std::move(handler)), std::move(s));
            },
            token, id, value, wait, std::move(source));
    }
    template <typename Token>
    auto async_set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values, Wait wait, Token &&token,
                            std::string source = source::api) {
        return boost::asio::async_initiate<Token, void(CommandResult)>(
            [this](auto handler, const std::string &unit, std::uint8_t m, std::uint8_t v, Wait w, std::string s) {
                set_channels(unit, m, v, w, done_for(std::move(handler)), std::move(s));
            },
            token, id, mask, values, wait, std::move(source));
    }
    template <typename Token>
    auto async_pulse(const std::string &id, int channel, std::chrono::milliseconds length, Wait wait, Token &&token,
                     std::string source = source::api) {
        return boost::asio::async_initiate<Token, void(CommandResult)>(
            [this](auto handler, const std::string &unit, int ch, std::chrono::milliseconds l, Wait w, std::string s) {
                pulse(unit, ch, l, w, done_for(std::move(handler)), std::move(s));
            },
            token, id, channel, length, wait, std::move(source));
    }
    template <typename Token>
    auto async_cover(const std::string &id, const std::string &cover_id, CoverAction action, int position, Wait wait,
                     Token &&token, std::string source = source::api) {
        return boost::asio::async_initiate<Token, void(CommandResult)>(
            [this](auto handler, const std::string &unit, const std::string &c, CoverAction a, int p, Wait w,
                   std::string s) { cover(unit, c, a, p, w, done_for(std::move(handler)), std::move(s)); },
            token, id, cover_id, action, position, wait, std::move(source));
    }
    template <typename Token> auto async_read_now(const std::string &id, Wait wait, Token &&token) {
        return boost::asio::async_initiate<Token, void(CommandResult)>(
            [this](auto handler, const std::string &unit, Wait w) { read_now(unit, w, done_for(std::move(handler))); },
            token, id, wait);
    }

    // Every unit that answers on each of the host's networks (any thread:
    // posted into the loop); done runs in the loop with the answers, one
    // per (mac, ip), in a stable order.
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
    static constexpr std::size_t queue_cap = KARVEL_ENGINE_QUEUE_CAP;
    static constexpr std::chrono::milliseconds longest_wait{60000};
    // The longest pulse (an hour); a longer one fails with ENGINE_BAD_ARGUMENT.
    static constexpr std::chrono::milliseconds longest_pulse{KARVEL_ENGINE_LONGEST_PULSE_MS};

private:
    // A token's handler as a CommandDone: the engine answers in the loop,
    // the handler runs on its own executor. Held shared, as a handler may
    // be move-only and CommandDone is copied.
    template <typename Handler> CommandDone done_for(Handler handler) {
        auto held = std::make_shared<Handler>(std::move(handler));
        return [held, executor = boost::asio::get_associated_executor(*held, loop().get_executor())](
                   const CommandResult &result) {
            boost::asio::dispatch(executor, [held, result]() mutable { std::move (*held)(result); });
        };
    }

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Subscription {
public:
    virtual ~Subscription() = default;
};

} // namespace karvel::engine
