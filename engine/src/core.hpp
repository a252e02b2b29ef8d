// What the engine's parts share: a unit, a command, and the core that owns
// them. Every unit is a coroutine on the one io_context that waits for its
// next job (a command, a pulse's end, a poll), runs it as one exchange and
// goes back to waiting; nothing in the loop blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "handler_slot.hpp"
#include "karvel/engine.hpp"
#include "pins/transaction.h"
#include "unit_socket.hpp"

namespace karvel::engine {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// An operation awaited in place: no coroutine frame of its own, no exception.
constexpr auto deferred_tuple = asio::as_tuple(asio::deferred);
constexpr std::uint8_t ALL_CHANNELS = 0x7f;

// off: the engine's own switch-off of `mask` (an interlock's first step,
// an auto-off, a cover's end), written over the confirmed outputs.
enum class Job { set, channels, pulse, read, pulse_off, on_return, poll, off, cover };

struct Command {
    Job job = Job::poll;
    std::uint8_t mask = 0, values = 0;
    int channel = 0;
    milliseconds length{0};
    Clock::time_point deadline = Clock::time_point::max();
    CommandDone done;
    std::string source; // a caller's write: who asked (source::…); the engine's own jobs name theirs by job
    // A cover's command: its id, action and target, resolved to `mask` and
    // `values` once (cover_ready) so that a wait for the interlock keeps it.
    std::string cover;
    CoverAction action = CoverAction::stop;
    int position = 0;
    bool cover_ready = false;
    bool interlocked = false; // its interlock's first step is done: the outputs are known
};

// A press input's gesture in progress, from the debounced levels: each
// ends in exactly one event (single, double or long) or in nothing.
struct Gesture {
    enum class Phase { idle, first_down, first_up, second_down, held } phase = Phase::idle;
    Clock::time_point due{}; // first_down: the long press; first_up: the single
};

// The channels (bit 0 = channel 1) whose ChannelConfig has `flag` set.
inline std::uint8_t channels_with(const UnitConfig &config, bool ChannelConfig::*flag) {
    std::uint8_t mask = 0;
    for (std::size_t ch = 0; ch < 7; ch++)
        if (config.per_channel[ch].*flag) mask = static_cast<std::uint8_t>(mask | (1u << ch));
    return mask;
}

// Gives the command its answer, once: the callback is taken out first.
void answer(Command &command, const CommandResult &result);
void answer(Command &command, int code);

// Where a unit's exchange stands between two of its waits.
enum class ExchangePhase { connecting, sending, reading };

// What an exchange does next: wait for its socket, or end with `code`.
struct ExchangeStep {
    bool waits = false;
    tcp::socket::wait_type wait = tcp::socket::wait_read;
    int code = 0;
};

// A cover's motion as the engine keeps it, beside its public CoverState.
struct CoverRun {
    int dir = 0;                                          // +1 opening, -1 closing, 0 still (from the confirmed relays)
    int last_dir = 0;                                     // the direction of the last motion (0: none yet)
    Clock::time_point since{};                            // when the current motion was confirmed
    std::optional<double> from;                           // the position then (nullopt: unknown)
    int target = 100;                                     // where the current motion ends
    std::optional<int> asked;                             // the target a cover command set for the motion it starts
    Clock::time_point end_at = Clock::time_point::max();  // the motion's end by time
    enum class End { none, time, limit } end = End::none; // why its stop was written
    bool lost = false; // the unit was lost during the motion: where it ended is unknown
};

struct Unit : std::enable_shared_from_this<Unit> {
    Unit(asio::io_context &io, UnitConfig c)
        : config(std::move(c)), socket(io), timer(io), wake(io), expiry(io, Clock::time_point::max()) {}

    UnitConfig config;
    UnitState state;
    std::vector<Command> queue;     // the callers' commands, in order
    std::optional<Command> current; // the command whose exchange runs
    std::uint8_t current_value = 0; // the outputs it writes (a write's)
    UnitSocket socket;
    asio::steady_timer timer;  // bounds each wait of an exchange (exchange.cpp)
    asio::steady_timer wake;   // the coroutine's sleep until its next job
    asio::steady_timer expiry; // the earliest deadline of the queued commands
    bool removed = false;
    bool offline = false;        // an exchange failed and none has succeeded since
    bool return_pending = false; // the unit came back: the on_return write is due
    bool address_ok = false;     // `address` holds the unit's IPv4 address
    int address_code = 0;        // why not: the code an exchange gives
    bool resolve_needed = false; // found by mac: search for it before the next attempt
    std::uint32_t address = 0;   // network byte order
    milliseconds backoff{0};
    milliseconds stagger{0}; // added once, to the second poll
    Clock::time_point next_poll{}, next_attempt{};
    std::uint8_t candidate = 0; // an input level not yet read `debounce` times
    int candidate_count = 0;
    std::uint8_t pulsing = 0; // channels whose pulse is to end
    std::array<Clock::time_point, 7> off_at{};
    // Interlocks, auto-off and covers (channels/).
    std::optional<Command> held; // a command waiting for its interlock's dead time
    Clock::time_point held_until = Clock::time_point::max();
    std::array<Clock::time_point, 7> off_seen{}; // when each channel was last confirmed off
    std::uint8_t interlock_off = 0;              // channels of a group found on together, to switch off
    std::uint8_t kinds_warned = 0;               // the relays of groups and covers last logged as photocouplers
    std::uint8_t auto_off_armed = 0;
    std::array<Clock::time_point, 7> auto_off_at{};
    std::vector<CoverRun> cover_runs;  // beside config.covers and state.covers
    std::array<Gesture, 7> gestures{}; // the press inputs' gestures in progress
    unsigned char records[PIN_COMMAND_SIZE];
    unsigned char replies[PIN_REPLY_BUFFER_SIZE];

    // The exchange under way, kept here so that it allocates nothing.
    ExchangePhase phase = ExchangePhase::connecting;
    int length = 0, expect = 0, sent = 0, received = 0;
    Clock::time_point started{}, deadline{};
    // The bound of the wait under way (max: none), the code it gives, and
    // the code of the bound that cut a wait short (0: none did). The timer
    // runs lazily behind the bound: see exchange.cpp.
    Clock::time_point bound = Clock::time_point::max();
    int bound_code = 0, fired = 0;
    bool timer_armed = false;
    std::uint64_t timer_arms = 0; // tells a superseded timer wait from the one armed
    std::shared_ptr<HandlerSlot> timer_slot = std::make_shared<HandlerSlot>(); // the timer wait's memory
};

// Answers with `code` the queued commands that `pick` selects. The others
// stay queued while the answers run, so that a callback which removes the
// unit finds them there and answers them too.
template <typename Pick> void answer_queued(Unit &u, int code, Pick pick) {
    auto picked = std::stable_partition(u.queue.begin(), u.queue.end(), [&](const Command &c) { return !pick(c); });
    if (picked == u.queue.end()) return;
    std::vector<Command> out(std::make_move_iterator(picked), std::make_move_iterator(u.queue.end()));
    u.queue.erase(picked, u.queue.end());
    for (Command &c : out) answer(c, code);
}

struct Subscriber {
    std::function<void(const Event &)> on_event;
    bool active = true;
    // The failures of on_event already logged, so that each is logged once
    // however many events it fails on; bounded.
    std::vector<std::string> failures;
    bool failures_full = false;
};

// The channels of `armed` whose time in `at` has come; wake_at gets the
// earliest of the others (a pulse's end, an auto-off).
inline std::uint8_t due_channels(std::uint8_t armed, const std::array<Clock::time_point, 7> &at, Clock::time_point now,
                                 Clock::time_point *wake_at) {
    std::uint8_t due = 0;
    for (std::size_t ch = 0; ch < 7; ch++) {
        if (!(armed & (1u << ch))) continue;
        if (at[ch] <= now) due = static_cast<std::uint8_t>(due | (1u << ch));
        else *wake_at = std::min(*wake_at, at[ch]);
    }
    return due;
}

// channels/: a unit's interlock groups (a cover's two relays among them),
// its covers' relays, and the channels a write asks to be on.
std::vector<std::uint8_t> interlock_groups(const Unit &u);
std::uint8_t cover_relays(const Unit &u);
std::uint8_t asked_on(const Command &c);

// The address of a unit given by IP text, as the exports take it.
void set_address(Unit &u);

// What the coroutines share; it lives as long as any of them does.
struct Core : std::enable_shared_from_this<Core> {
    Core(asio::io_context &io, Options o) : loop(io), options(std::move(o)) {}

    asio::io_context &loop;
    Options options;
    bool stopped = false;
    std::vector<std::shared_ptr<Unit>> units; // in the order added
    std::unordered_map<std::string, std::shared_ptr<Unit>> by_id;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::uint64_t added = 0;
    // Told each unit's state after every exchange, when set: a loop of its
    // own keeps the caller's mirror of its units up to date through it.
    std::function<void(const Unit &)> exchanged;

    void log(const std::string &line) const {
        if (options.log) options.log(line);
    }

    // The loop's thread: the one running it, or, while none does, the one
    // that made the engine (a host adds its units before it runs the loop).
    // The calls for it alone assert this in debug builds.
    const std::thread::id owner = std::this_thread::get_id();
    bool on_loop_thread() const {
        return loop.get_executor().running_in_this_thread() || std::this_thread::get_id() == owner;
    }

    // units.cpp: adding, replacing, removing, stopping.
    std::shared_ptr<Unit> find(const std::string &id) const;
    std::vector<UnitState> snapshot() const;
    // refused: a code that keeps the unit offline from the start (0: none).
    void add(UnitConfig config, int refused = 0);
    void remove(const std::string &id);
    void stop();
    void retire(Unit &u, int code);

    // events.cpp
    void deliver(Subscriber &s, const Event &ev);
    void emit(Unit &u, EventKind kind, std::uint8_t old_bits = 0, std::uint8_t new_bits = 0, int code = 0,
              int channel = 0, Press press = Press::single, const std::string &cover = {});
    void publish(const Event &ev); // to every subscriber, in order
    std::unique_ptr<Subscription> add_subscriber(std::function<void(const Event &)> on_event);

    // commands.cpp: from any thread into a unit's queue, and out of it.
    void post(const std::string &id, Command command, Wait wait);
    void post_failure(Command command, int code);
    // Runs `work` in the loop with the command, which it answers; answered
    // with ENGINE_STOPPED when the engine is gone first.
    void post_work(Command command, std::function<void(Core &, Command &)> work);
    void enqueue(const std::string &id, Command command, Wait wait);
    void arm_expiry(const std::shared_ptr<Unit> &u, Clock::time_point deadline);
    void expire(Unit &u, Clock::time_point now);

    // unit_loop.cpp: one unit's life, job after job, each job's exchange
    // in the unit's own coroutine.
    static awaitable<void> run(std::shared_ptr<Core> self, std::shared_ptr<Unit> u);
    awaitable<void> serve(Unit &u);
    std::optional<Command> next_job(Unit &u, Clock::time_point now, Clock::time_point *wake_at);
    bool admit(Unit &u, Command &job, std::optional<std::uint8_t> *first_off);
    void switched_off_first(Unit &u, std::uint8_t off);
    int start_job(Unit &u, Command command);
    void finish_job(Unit &u, int code);

    // availability.cpp: what an exchange's outcome does to its unit.
    // source: the write's, or source::other when a read finds the outputs changed.
    void succeeded(Unit &u, std::uint8_t data, int status, std::optional<std::uint8_t> written,
                   std::string_view source);
    void failed(Unit &u, int code, Clock::time_point now);

    // channels/counters.cpp: rising edges of the counted inputs.
    void configure_counts(Unit &u);
    std::uint8_t count_edges(Unit &u, std::uint8_t old_inputs); // before the events: which channels counted
    void count_events(Unit &u, std::uint8_t counted);
    void reset_count(const std::string &id, int channel, Command &command);

    // channels/press.cpp: the press inputs' gestures, from the debounced
    // levels seen at each poll and from their due times.
    void press_edges(Unit &u, std::uint8_t old_inputs, Clock::time_point at);
    bool gestures_due(Unit &u, Clock::time_point now, Clock::time_point *wake_at);
    void drop_held_gestures(Unit &u);

    // exchange.cpp: connect, records, replies, close, with the library's
    // codes; plain steps between the waits that serve() makes.
    ExchangeStep open_exchange(Unit &u, int length, int expect);
    ExchangeStep continue_exchange(Unit &u, const boost::system::error_code &ec);
    void close_exchange(Unit &u);

    // channels/: interlocks, auto-off and covers, on the unit's own side.
    enum class Step { go, refuse, first_off, hold };
    Step interlock_step(Unit &u, Command &c, Clock::time_point now, Command *first);
    std::optional<Command> channel_job(Unit &u, Clock::time_point now, Clock::time_point *wake_at);
    std::optional<Command> auto_off_job(Unit &u, Clock::time_point now, Clock::time_point *wake_at);
    void confirmed(Unit &u, std::uint8_t before, std::uint8_t asked_on, bool first, Clock::time_point now);
    void arm_auto_off(Unit &u, std::uint8_t before, std::uint8_t asked_on, bool first, Clock::time_point now);
    void check_groups(Unit &u);
    bool prepare_cover(Unit &u, Command &c);
    void track_covers(Unit &u, Clock::time_point now);
    void configure_channels(Unit &u);
    void drop_held(Unit &u, int code);
    void lost(Unit &u, int code); // an exchange failed: the held command fails, moving covers' positions are lost

    // address.cpp: units found by mac.
    awaitable<void> resolve(Unit &u);
};

} // namespace karvel::engine
