// The engine: every unit is a coroutine on the one io_context that waits
// for its next job (a command, a pulse's end, a poll), runs it as one
// exchange and goes back to waiting. Nothing in the loop blocks.
#include "karvel/engine.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "addressing/text.h"
#include "discovery.hpp"
#include "karvel.hpp"
#include "pins/sequences.h"
#include "pins/transaction.h"

namespace karvel::engine {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr int SCAN_REPLY = int{SCAN_RECORDS} * int{PIN_REPLY_SIZE};
constexpr std::uint8_t ALL_CHANNELS = 0x7f;

struct EngineCode {
    int code;
    const char *name, *description;
};

constexpr EngineCode engine_codes[] = {
    {ENGINE_UNIT_OFFLINE, "ENGINE_UNIT_OFFLINE", "the unit is offline and the command did not ask to wait"},
    {ENGINE_UNKNOWN_UNIT, "ENGINE_UNKNOWN_UNIT", "no unit with that id"},
    {ENGINE_UNIT_REMOVED, "ENGINE_UNIT_REMOVED", "the unit was removed while the command waited"},
    {ENGINE_NOT_A_RELAY, "ENGINE_NOT_A_RELAY", "the channel is a photocoupler input, not a relay"},
    {ENGINE_BAD_ARGUMENT, "ENGINE_BAD_ARGUMENT", "a channel outside 1..7, a value outside 0..127 or a pulse of no length"},
    {ENGINE_DEADLINE, "ENGINE_DEADLINE", "the command's wait ran out before it could run"},
    {ENGINE_EXCHANGE_DEADLINE, "ENGINE_EXCHANGE_DEADLINE", "the exchange's overall deadline passed (a trickling unit)"},
    {ENGINE_STOPPED, "ENGINE_STOPPED", "the engine stopped before the command ran"},
};

const EngineCode *find_engine_code(int code) {
    for (const EngineCode &c : engine_codes)
        if (c.code == code) return &c;
    return nullptr;
}

enum class Job { set, channels, pulse, read, pulse_off, on_return, poll };

bool from_caller(Job job) { return job == Job::set || job == Job::channels || job == Job::pulse || job == Job::read; }

struct Command {
    Job job = Job::poll;
    std::uint8_t mask = 0, values = 0;
    int channel = 0;
    milliseconds length{0};
    Clock::time_point deadline = Clock::time_point::max();
    CommandDone done;
};

// Gives the command its answer, once: the callback is taken out first.
void answer(Command &command, const CommandResult &result) {
    CommandDone done = std::move(command.done);
    command.done = nullptr;
    if (done) done(result);
}

void answer(Command &command, int code) {
    CommandResult result;
    result.result = code;
    answer(command, result);
}

struct Unit {
    Unit(asio::io_context &io, UnitConfig c) : config(std::move(c)), socket(io), timer(io), wake(io) {}

    UnitConfig config;
    UnitState state;
    std::vector<Command> queue;     // the callers' commands, in order
    std::optional<Command> current; // the command whose exchange runs
    tcp::socket socket;
    asio::steady_timer timer;       // bounds each wait of an exchange
    asio::steady_timer wake;        // the coroutine's sleep until its next job
    bool removed = false;
    bool offline = false;           // an exchange failed and none has succeeded since
    bool return_pending = false;    // the unit came back: the on_return write is due
    bool address_ok = false;        // `address` holds the unit's IPv4 address
    int address_code = 0;           // why not: the code an exchange gives
    bool resolve_needed = false;    // found by mac: search for it before the next attempt
    std::uint32_t address = 0;      // network byte order
    milliseconds backoff{0};
    Clock::time_point next_poll{}, next_attempt{};
    std::optional<std::uint8_t> commanded; // the outputs last commanded, for restore
    std::uint8_t candidate = 0;     // an input level not yet read `debounce` times
    int candidate_count = 0;
    std::uint8_t pulsing = 0;       // channels whose pulse is to end
    std::array<Clock::time_point, 7> off_at{};
    unsigned char records[PIN_COMMAND_SIZE];
    unsigned char replies[PIN_REPLY_BUFFER_SIZE];
};

struct Subscriber {
    std::function<void(const Event &)> on_event;
    bool active = true;
};

class SubscriptionImpl : public Subscription {
public:
    explicit SubscriptionImpl(std::weak_ptr<Subscriber> s) : subscriber_(std::move(s)) {}
    ~SubscriptionImpl() override {
        if (auto s = subscriber_.lock()) s->active = false;
    }

private:
    std::weak_ptr<Subscriber> subscriber_;
};

// The address of a unit given by IP text, as the exports take it: the
// text rules first (-1005), then the conversion (-105 where the library
// would look the text up as a name).
void set_address(Unit &u) {
    u.address_ok = false;
    if (u.config.ip.empty()) {
        u.address_code = ERR_DEVICE_NOTFOUND;
        return;
    }
    if (u.config.ip.size() > IP_TEXT_MAX || Ip_Text_Check(u.config.ip.c_str()) != 0) {
        u.address_code = ERR_ILLEGAL_INPUT_PARAMETER;
        return;
    }
    in_addr a{};
    if (inet_pton(AF_INET, u.config.ip.c_str(), &a) != 1) {
        u.address_code = ERR_GETHOSTBYNAME;
        return;
    }
    if (a.s_addr == 0) {
        u.address_code = ERR_CONNECT; // the any-address is no peer
        return;
    }
    u.address = a.s_addr;
    u.address_ok = true;
    u.address_code = 0;
}

} // namespace

const char *code_name(int code) {
    const EngineCode *c = find_engine_code(code);
    return c ? c->name : karvel::code_name(code);
}

const char *code_description(int code) {
    const EngineCode *c = find_engine_code(code);
    return c ? c->description : karvel::code_description(code);
}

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

    void log(const std::string &line) const {
        if (options.log) options.log(line);
    }

    std::shared_ptr<Unit> find(const std::string &id) const {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
    }

    void emit(Unit &u, EventKind kind, std::uint8_t old_bits = 0, std::uint8_t new_bits = 0, int code = 0) {
        u.state.seq++;
        if (subscribers.empty()) return;
        Event ev{kind, u.config.id, u.state.seq, Clock::now(), std::chrono::system_clock::now(), old_bits,
                 new_bits, static_cast<std::uint8_t>(old_bits ^ new_bits), u.state.online, code, u.state};
        // A callback may subscribe or unsubscribe: walk a copy.
        auto list = subscribers;
        for (const auto &s : list)
            if (s->active && s->on_event) s->on_event(ev);
        std::erase_if(subscribers, [](const auto &s) { return !s->active; });
    }

    // --- adding and removing

    void add(UnitConfig config) {
        if (config.name.empty()) config.name = config.id;
        if (auto old = find(config.id)) {
            const UnitConfig &was = old->config;
            if (was.ip == config.ip && was.mac == config.mac && was.port == config.port) {
                old->config = std::move(config);
                old->state.name = old->config.name;
                old->state.channels = old->config.channels;
                old->wake.cancel();
                emit(*old, EventKind::unit_added);
                return;
            }
            remove(config.id);
        }
        auto u = std::make_shared<Unit>(loop, std::move(config));
        u->state.id = u->config.id;
        u->state.name = u->config.name;
        u->state.ip = u->config.ip;
        u->state.mac = u->config.mac;
        u->state.channels = u->config.channels;
        if (u->config.ip.empty()) {
            unsigned char mac[6];
            if (Mac_Text_Parse(u->config.mac.c_str(), mac) != 0)
                u->address_code = ERR_ILLEGAL_INPUT_PARAMETER;
            else
                u->resolve_needed = true;
        } else {
            set_address(*u);
        }
        auto now = Clock::now();
        u->next_poll = now;
        if (options.stagger && u->config.poll.count() > 0) {
            // Golden-ratio steps spread any number of units evenly.
            double phase = static_cast<double>(added) * 0.6180339887;
            phase -= static_cast<double>(static_cast<std::uint64_t>(phase));
            u->next_poll += milliseconds(static_cast<long>(phase * static_cast<double>(u->config.poll.count())));
        }
        added++;
        units.push_back(u);
        by_id[u->config.id] = u;
        emit(*u, EventKind::unit_added);
        asio::co_spawn(loop, run(shared_from_this(), u), asio::detached);
    }

    void remove(const std::string &id) {
        auto u = find(id);
        if (!u) return;
        u->removed = true;
        by_id.erase(id);
        std::erase(units, u);
        auto queue = std::move(u->queue);
        u->queue.clear();
        for (Command &c : queue) answer(c, ENGINE_UNIT_REMOVED);
        boost::system::error_code ignored;
        u->socket.close(ignored);
        u->timer.cancel();
        u->wake.cancel();
        emit(*u, EventKind::unit_removed);
    }

    void stop() {
        stopped = true;
        auto all = std::move(units);
        units.clear();
        by_id.clear();
        subscribers.clear();
        for (auto &u : all) {
            u->removed = true;
            auto queue = std::move(u->queue);
            u->queue.clear();
            for (Command &c : queue) answer(c, ENGINE_STOPPED);
            if (u->current) answer(*u->current, ENGINE_STOPPED);
            boost::system::error_code ignored;
            u->socket.close(ignored);
            u->timer.cancel();
            u->wake.cancel();
        }
    }

    // --- commands

    void enqueue(const std::string &id, Command command, Wait wait) {
        auto u = find(id);
        if (stopped) return answer(command, ENGINE_STOPPED);
        if (!u) return answer(command, ENGINE_UNKNOWN_UNIT);
        const bool channel_job = command.job == Job::channels || command.job == Job::pulse;
        if (channel_job && u->state.known && (command.mask & u->state.photocouplers))
            return answer(command, ENGINE_NOT_A_RELAY);
        auto now = Clock::now();
        if (u->offline) {
            if (!wait) return answer(command, ENGINE_UNIT_OFFLINE);
            // A caller who waits gets an attempt now, not at the backoff's next.
            u->next_attempt = now;
        }
        if (wait) command.deadline = now + *wait;
        u->queue.push_back(std::move(command));
        u->wake.cancel();
    }

    // --- one unit's life

    static awaitable<void> run(std::shared_ptr<Core> self, std::shared_ptr<Unit> u) {
        try {
            co_await self->serve(*u);
        } catch (const std::exception &e) {
            self->log("engine: unit " + u->config.id + " stopped: " + e.what());
        }
    }

    awaitable<void> serve(Unit &u) {
        while (!u.removed && !stopped) {
            auto now = Clock::now();
            expire(u, now);
            if (u.resolve_needed && (!u.offline || now >= u.next_attempt)) {
                co_await resolve(u);
                continue;
            }
            Clock::time_point wake_at = Clock::time_point::max();
            std::optional<Command> job = next_job(u, now, &wake_at);
            if (job) {
                co_await execute(u, std::move(*job));
                continue;
            }
            u.wake.expires_at(wake_at);
            co_await u.wake.async_wait(as_tuple_awaitable);
        }
    }

    // Commands whose wait ran out are answered.
    void expire(Unit &u, Clock::time_point now) {
        for (std::size_t i = 0; i < u.queue.size();) {
            if (u.queue[i].deadline <= now) {
                Command c = std::move(u.queue[i]);
                u.queue.erase(u.queue.begin() + static_cast<long>(i));
                answer(c, ENGINE_DEADLINE);
            } else {
                i++;
            }
        }
    }

    // The next exchange due: an offline unit's retry; else the write on
    // return, a caller's command, a pulse's end, a poll. When none is due,
    // wake_at says when to look again.
    std::optional<Command> next_job(Unit &u, Clock::time_point now, Clock::time_point *wake_at) {
        for (const Command &c : u.queue) *wake_at = std::min(*wake_at, c.deadline);
        if (u.offline || !u.address_ok) {
            if (now >= u.next_attempt) return Command{};
            *wake_at = std::min(*wake_at, u.next_attempt);
            return std::nullopt;
        }
        if (u.return_pending) {
            u.return_pending = false;
            std::optional<std::uint8_t> value;
            if (u.config.on_return == OnReturn::restore) value = u.commanded;
            if (u.config.on_return == OnReturn::off) value = 0;
            if (value) {
                Command c;
                c.job = Job::on_return;
                c.mask = ALL_CHANNELS;
                c.values = *value;
                return c;
            }
        }
        if (!u.queue.empty()) {
            Command c = std::move(u.queue.front());
            u.queue.erase(u.queue.begin());
            return c;
        }
        std::uint8_t due = 0;
        for (int ch = 0; ch < 7; ch++) {
            if (!(u.pulsing & (1u << ch))) continue;
            if (u.off_at[static_cast<std::size_t>(ch)] <= now)
                due = static_cast<std::uint8_t>(due | (1u << ch));
            else
                *wake_at = std::min(*wake_at, u.off_at[static_cast<std::size_t>(ch)]);
        }
        if (due) {
            Command c;
            c.job = Job::pulse_off;
            c.mask = due;
            return c;
        }
        if (now >= u.next_poll) return Command{};
        *wake_at = std::min(*wake_at, u.next_poll);
        return std::nullopt;
    }

    // The value a write sends: the confirmed outputs with the job's changes.
    static std::uint8_t written_value(const Unit &u, const Command &c) {
        const std::uint8_t base = u.state.outputs;
        switch (c.job) {
        case Job::set:
        case Job::on_return: return static_cast<std::uint8_t>(c.values & ALL_CHANNELS);
        case Job::channels:
        case Job::pulse_off: return static_cast<std::uint8_t>((base & ~c.mask) | (c.values & c.mask));
        case Job::pulse: return static_cast<std::uint8_t>(base | c.mask);
        default: return 0;
        }
    }

    awaitable<void> execute(Unit &u, Command command) {
        const bool write = command.job != Job::poll && command.job != Job::read;
        const std::uint8_t value = write ? written_value(u, command) : 0;
        const int length = Pin_Scan_Sequence(u.records, static_cast<std::int16_t>(value), write ? 1 : 0);
        const auto start = Clock::now();
        if (command.job == Job::poll && !u.offline) {
            // Fixed rate: the next poll is a period after this one began.
            u.next_poll += u.config.poll;
            if (u.next_poll < start) u.next_poll = start + u.config.poll;
        }
        u.current = std::move(command);
        int code = u.address_ok ? co_await exchange(u, length, SCAN_REPLY) : u.address_code;
        if (!u.current) co_return; // answered by stop()
        Command c = std::move(*u.current);
        u.current.reset();
        if (stopped) co_return answer(c, ENGINE_STOPPED);
        if (u.removed) co_return answer(c, ENGINE_UNIT_REMOVED);
        const auto end = Clock::now();
        u.state.exchanges++;
        if (code != 0) {
            failed(u, code, end);
            if (from_caller(c.job)) answer(c, code);
            co_return;
        }
        std::int16_t status = 127, data = 0;
        Pin_Scan_Decode(u.replies, &status, &data);
        u.state.rtt = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
        if (u.offline) {
            // The retry that brings the unit back counts as its poll.
            u.next_poll = end + u.config.poll;
        }
        succeeded(u, static_cast<std::uint8_t>(data), status, write ? std::optional<std::uint8_t>(value) : std::nullopt);
        if (c.job == Job::set || c.job == Job::channels) u.commanded = value;
        if (c.job == Job::pulse) {
            const auto ch = static_cast<std::size_t>(c.channel - 1);
            u.off_at[ch] = end + c.length;
            u.pulsing = static_cast<std::uint8_t>(u.pulsing | c.mask);
        }
        if (c.job == Job::pulse_off) u.pulsing = static_cast<std::uint8_t>(u.pulsing & ~c.mask);
        if (from_caller(c.job)) {
            CommandResult r;
            r.outputs = u.state.outputs;
            r.inputs = u.state.inputs;
            r.status = u.state.status;
            answer(c, r);
        }
    }

    void succeeded(Unit &u, std::uint8_t data, int status, std::optional<std::uint8_t> written) {
        const bool was_known = u.state.known;
        const bool came_back = u.offline;
        u.state.known = true;
        u.state.result = 0;
        u.state.last_seen = std::chrono::system_clock::now();
        u.offline = false;
        u.backoff = milliseconds(0);
        if (!u.state.online) {
            u.state.online = true;
            emit(u, EventKind::availability_changed, 0, 0, 0);
            if (came_back && was_known) log("unit " + u.config.id + " (" + u.state.ip + ") is back");
            if (came_back && was_known && u.config.on_return != OnReturn::leave) u.return_pending = true;
        }

        const auto photo = static_cast<std::uint8_t>(status & ALL_CHANNELS);
        const std::uint8_t old_photo = u.state.photocouplers;
        u.state.status = status;
        u.state.photocouplers = photo;
        if (was_known && photo != old_photo) emit(u, EventKind::kinds_changed, old_photo, photo);

        const auto relays = static_cast<std::uint8_t>(~photo & ALL_CHANNELS);
        const std::uint8_t old_outputs = u.state.outputs;
        u.state.outputs = static_cast<std::uint8_t>((written ? *written : data) & relays);
        if (written || (was_known && u.state.outputs != old_outputs))
            emit(u, EventKind::outputs_confirmed, old_outputs, u.state.outputs);

        const auto level = static_cast<std::uint8_t>(data & photo);
        if (!was_known) {
            u.state.inputs = level;
            u.candidate_count = 0;
            return;
        }
        if (level == u.state.inputs) {
            u.candidate_count = 0;
            return;
        }
        if (level == u.candidate && u.candidate_count > 0)
            u.candidate_count++;
        else {
            u.candidate = level;
            u.candidate_count = 1;
        }
        if (u.candidate_count >= std::max(1, u.config.debounce)) {
            const std::uint8_t old_inputs = u.state.inputs;
            u.state.inputs = level;
            u.candidate_count = 0;
            emit(u, EventKind::inputs_changed, old_inputs, level);
        }
    }

    void failed(Unit &u, int code, Clock::time_point now) {
        u.state.failures++;
        u.state.result = code;
        if (!u.config.mac.empty() && u.config.ip.empty()) u.resolve_needed = true;
        if (!u.offline) {
            u.offline = true;
            u.backoff = options.backoff_min;
            const bool was_reported = u.state.online || u.state.seq > 1;
            u.state.online = false;
            emit(u, EventKind::availability_changed, 0, 0, code);
            if (was_reported || u.state.known)
                log("unit " + u.config.id + " (" + (u.state.ip.empty() ? u.config.mac : u.state.ip) +
                    ") is offline: " + code_name(code));
            // Commands that did not ask to wait fail now.
            auto queue = std::move(u.queue);
            u.queue.clear();
            for (Command &c : queue) {
                if (c.deadline == Clock::time_point::max())
                    answer(c, ENGINE_UNIT_OFFLINE);
                else
                    u.queue.push_back(std::move(c));
            }
        } else {
            u.backoff = std::min(u.backoff * 2, options.backoff_max);
        }
        u.next_attempt = now + u.backoff;
    }

    // --- the exchange

    // Waits for op, bounded by the wait per step and the exchange's
    // deadline: 0, or `timeout_code` / ENGINE_EXCHANGE_DEADLINE.
    template <typename Op>
    awaitable<int> bounded(Unit &u, Op op, Clock::time_point deadline, int timeout_code,
                           boost::system::error_code *ec, std::size_t *n) {
        const auto step = Clock::now() + options.wait;
        const bool by_deadline = deadline <= step;
        u.timer.expires_at(by_deadline ? deadline : step);
        auto r = co_await (std::move(op) || u.timer.async_wait(as_tuple_awaitable));
        if (r.index() == 1) co_return by_deadline ? ENGINE_EXCHANGE_DEADLINE : timeout_code;
        auto &result = std::get<0>(r);
        *ec = std::get<0>(result);
        if constexpr (std::tuple_size_v<std::decay_t<decltype(result)>> > 1) *n = std::get<1>(result);
        co_return 0;
    }

    // Connect, the records in one send, the replies until `expect` bytes
    // have come, close: the library's own exchange and its codes.
    awaitable<int> exchange(Unit &u, int length, int expect) {
        int code = co_await exchange_steps(u, length, expect, Clock::now() + options.exchange_deadline);
        boost::system::error_code ignored;
        if (u.socket.is_open()) {
            u.socket.shutdown(tcp::socket::shutdown_both, ignored);
            u.socket.close(ignored);
        }
        co_return code;
    }

    awaitable<int> exchange_steps(Unit &u, int length, int expect, Clock::time_point deadline) {
        boost::system::error_code ec;
        std::size_t n = 0;
        u.socket.open(tcp::v4(), ec);
        if (ec) co_return ERR_SOCKET;
        u.socket.non_blocking(true, ec);
        if (ec) co_return ERR_SOCKET;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(u.config.port);
        sa.sin_addr.s_addr = u.address;
        if (::connect(u.socket.native_handle(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            // As the library sees it, a refusal completes the attempt and
            // the send then fails; anything else refused at once is -106.
            if (errno == ECONNREFUSED) co_return ERR_SENDERR;
            if (errno != EINPROGRESS) co_return ERR_CONNECT;
            int code = co_await bounded(u, u.socket.async_wait(tcp::socket::wait_write, as_tuple_awaitable),
                                        deadline, ERR_TIMEOUT_ONCONNECTION, &ec, &n);
            if (code != 0) co_return code;
            if (ec) co_return u.removed || stopped ? int{ENGINE_STOPPED} : int{ERR_UNEXPECTEDEVENT_ONCONNECTION};
            int error = 0;
            socklen_t size = sizeof error;
            if (getsockopt(u.socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                co_return ERR_SENDERR;
        }
        int code = co_await bounded(
            u, asio::async_write(u.socket, asio::buffer(u.records, static_cast<std::size_t>(length)), as_tuple_awaitable),
            deadline, ERR_SENDERR, &ec, &n);
        if (code != 0) co_return code;
        if (ec) co_return ERR_SENDERR;
        int received = 0;
        for (;;) {
            auto room = asio::buffer(u.replies + received, static_cast<std::size_t>(PIN_REPLY_BUFFER_SIZE - received));
            code = co_await bounded(u, u.socket.async_read_some(room, as_tuple_awaitable), deadline,
                                    ERR_TIMEOUT_ONREAD, &ec, &n);
            if (code != 0) co_return code;
            // The peer's close before the whole reply is no read event.
            if (ec == asio::error::eof) co_return ERR_UNEXPECTEDEVENT_ONREAD;
            if (ec) co_return ERR_RECVFAIL;
            received += static_cast<int>(n);
            if (received == expect) co_return 0;
            if (received > expect) co_return ERR_UNEXPECTEDEVENT_ONREAD;
        }
    }

    // --- units found by mac

    awaitable<void> resolve(Unit &u) {
        unsigned char mac[6];
        Mac_Text_Parse(u.config.mac.c_str(), mac);
        Search search = co_await find_units(loop, options.networks, mac, options.log);
        if (u.removed || stopped) co_return;
        u.resolve_needed = false;
        const Found *hit = nullptr;
        for (const Found &f : search.found)
            if (same_mac(f.mac, mac)) hit = &f;
        if (!hit) {
            u.address_code = search.result != 0 ? search.result : ERR_DEVICE_NOTFOUND;
            u.address_ok = false;
            u.resolve_needed = true;
            failed(u, u.address_code, Clock::now());
            co_return;
        }
        const bool moved = hit->ip != u.state.ip;
        u.config.ip = hit->ip;
        set_address(u);
        u.config.ip.clear(); // still found by mac
        u.address_ok = true;
        u.state.ip = hit->ip;
        if (moved) emit(u, EventKind::address_changed);
        if (u.offline) u.next_attempt = Clock::now();
    }
};

struct Engine::Impl {
    std::shared_ptr<Core> core;
};

Engine::Engine(boost::asio::io_context &loop, Options options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Core>(loop, std::move(options))})) {}

Engine::~Engine() { impl_->core->stop(); }

void Engine::add_unit(UnitConfig config) { impl_->core->add(std::move(config)); }

void Engine::remove_unit(const std::string &id) { impl_->core->remove(id); }

std::vector<UnitState> Engine::snapshot() const {
    std::vector<UnitState> all;
    all.reserve(impl_->core->units.size());
    for (const auto &u : impl_->core->units) all.push_back(u->state);
    return all;
}

std::optional<UnitState> Engine::unit(const std::string &id) const {
    auto u = impl_->core->find(id);
    if (!u) return std::nullopt;
    return u->state;
}

std::unique_ptr<Subscription> Engine::subscribe(std::function<void(const std::vector<UnitState> &)> on_snapshot,
                                                std::function<void(const Event &)> on_event) {
    auto s = std::make_shared<Subscriber>();
    s->on_event = std::move(on_event);
    if (on_snapshot) on_snapshot(snapshot());
    impl_->core->subscribers.push_back(s);
    return std::make_unique<SubscriptionImpl>(s);
}

namespace {

// Carries a posted command's callback: when the loop drops the handler
// without running it (destroyed while stopped), the command still gets
// its answer.
struct Posted {
    Command command;
    explicit Posted(Command c) : command(std::move(c)) {}
    Posted(Posted &&) = default;
    Posted(const Posted &) = delete;
    ~Posted() { answer(command, ENGINE_STOPPED); }
};

void post_command(const std::shared_ptr<Core> &core, const std::string &id, Command command, Wait wait) {
    std::weak_ptr<Core> weak = core;
    auto posted = std::make_shared<Posted>(std::move(command));
    asio::post(core->loop, [weak, id, posted, wait] {
        auto c = weak.lock();
        if (!c) return; // ~Posted answers
        c->enqueue(id, std::move(posted->command), wait);
    });
}

// Answers a command that cannot run, in the loop's thread.
void post_failure(const std::shared_ptr<Core> &core, Command command, int code) {
    auto posted = std::make_shared<Posted>(std::move(command));
    asio::post(core->loop, [posted, code] { answer(posted->command, code); });
}

} // namespace

void Engine::set_outputs(const std::string &id, std::uint8_t value, Wait wait, CommandDone done) {
    Command c;
    c.job = Job::set;
    c.mask = ALL_CHANNELS;
    c.values = value;
    c.done = std::move(done);
    if (value > ALL_CHANNELS) return post_failure(impl_->core, std::move(c), ENGINE_BAD_ARGUMENT);
    post_command(impl_->core, id, std::move(c), wait);
}

void Engine::set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values, Wait wait,
                          CommandDone done) {
    Command c;
    c.job = Job::channels;
    c.mask = static_cast<std::uint8_t>(mask & ALL_CHANNELS);
    c.values = static_cast<std::uint8_t>(values & ALL_CHANNELS);
    c.done = std::move(done);
    post_command(impl_->core, id, std::move(c), wait);
}

void Engine::pulse(const std::string &id, int channel, std::chrono::milliseconds length, Wait wait,
                   CommandDone done) {
    Command c;
    c.job = Job::pulse;
    c.channel = channel;
    c.length = length;
    c.done = std::move(done);
    if (channel < 1 || channel > 7 || length.count() <= 0)
        return post_failure(impl_->core, std::move(c), ENGINE_BAD_ARGUMENT);
    c.mask = static_cast<std::uint8_t>(1u << (channel - 1));
    post_command(impl_->core, id, std::move(c), wait);
}

void Engine::read_now(const std::string &id, Wait wait, CommandDone done) {
    Command c;
    c.job = Job::read;
    c.done = std::move(done);
    post_command(impl_->core, id, std::move(c), wait);
}

void Engine::discover(std::function<void(std::vector<Found>, int)> done) {
    auto core = impl_->core;
    asio::co_spawn(
        core->loop,
        [](std::shared_ptr<Core> c, std::function<void(std::vector<Found>, int)> callback) -> awaitable<void> {
            Search search = co_await find_units(c->loop, c->options.networks, nullptr, c->options.log);
            if (!callback) co_return;
            if (c->stopped) co_return callback({}, ENGINE_STOPPED);
            callback(std::move(search.found), search.result);
        }(core, std::move(done)),
        asio::detached);
}

boost::asio::io_context &Engine::loop() { return impl_->core->loop; }

} // namespace karvel::engine
