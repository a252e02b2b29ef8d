// The Modbus map of karveld's units: each unit answers at its modbus_id.
//   coils 0-6             relay outputs of channels 1-7 (FC 1, 5, 15);
//                         a write is a command, answered once the unit confirmed it
//   discrete inputs 0-6   the channels' levels (FC 2)
//   input registers 0-3   status code, online (1/0), last result code
//                         (signed), round-trip time in 10 µs (FC 4)
//   input registers 100-113  the count of channel N as 32 bits at
//                         100 + 2 (N - 1), high word first; 0 when not counted
//   holding registers 0-6 pulse length in ms of channel 1-7; writing one
//                         pulses that channel (FC 3, 6, 16)
// libmodbus answers every read and checks every write over a mapping
// filled from the engine's state at that moment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <karvel/engine.hpp>

#include "replies.h"

namespace karveld::modbus {

// The exception codes of the map.
enum : unsigned {
    ILLEGAL_FUNCTION = 0x01,
    ILLEGAL_ADDRESS = 0x02,
    ILLEGAL_VALUE = 0x03,
    TARGET_FAILED = 0x0B, // gateway target device failed to respond
};

// The input registers: the unit's four, then the counts' pairs from COUNTS_FIRST.
constexpr unsigned UNIT_REGISTERS = 4, COUNTS_FIRST = 100;

// A holding register's pulse length until a client writes one.
constexpr std::uint16_t DEFAULT_PULSE_MS = 500;

// The exception that answers a write whose engine command failed.
unsigned exception_for(int result);

// What the map asks of the units: in karveld the engine's state and
// commands (the server's), in the fuzz target a stand-in with no engine.
class Units {
public:
    virtual ~Units() = default;
    virtual std::optional<karvel::engine::UnitState> unit(const std::string &id) const = 0;
    // The engine's set_channels and pulse, failing at once for an offline
    // unit; source: who asked (the map's writes are engine::source::modbus).
    virtual void set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values,
                              karvel::engine::CommandDone done, const std::string &source) = 0;
    virtual void pulse(const std::string &id, int channel, std::chrono::milliseconds length,
                       karvel::engine::CommandDone done, const std::string &source) = 0;
};

class Map {
public:
    using Done = std::function<void(Frame)>;

    explicit Map(std::unique_ptr<Units> units);

    // modbus id -> the engine's unit id. A unit that keeps its id keeps
    // the pulse lengths written to it.
    void set_units(const std::map<int, std::string> &units);

    // Answers one complete request frame (size: the header's length field
    // + 6, at most MAX_FRAME): done gets the reply, at once for a read,
    // once the engine has answered for a write; it may run before handle
    // returns. An empty reply means the connection can't go on. Loop thread.
    void handle(const std::uint8_t *frame, std::size_t size, Done done);

    // The same as an operation that takes a completion token
    // (`use_awaitable`, a callback, `deferred`), as the engine's commands do:
    // the reply comes through the handler's executor, else `ex`, and never
    // inside this call, even for a read the map answers at once.
    template <class Executor, class Token>
    auto async_handle(Executor ex, const std::uint8_t *frame, std::size_t size, Token &&token) {
        return boost::asio::async_initiate<Token, void(Frame)>(
            [this, ex, frame, size](auto handler) {
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                handle(frame, size, [ex, held](Frame reply) {
                    auto executor = boost::asio::get_associated_executor(*held, ex);
                    boost::asio::post(executor,
                                      [held, reply = std::move(reply)]() mutable { (*held)(std::move(reply)); });
                });
            },
            token);
    }

private:
    using Pulses = std::array<std::uint16_t, 7>;
    struct Unit {
        std::string id;
        std::shared_ptr<Pulses> pulses;
    };
    void fill(const karvel::engine::UnitState &state, const Pulses &pulses);
    void write_coils(const Unit &unit, const karvel::engine::UnitState &state, const std::uint8_t *frame,
                     std::size_t size, Done done);
    void write_registers(const Unit &unit, const karvel::engine::UnitState &state, const std::uint8_t *frame,
                         std::size_t size, Done done);

    std::unique_ptr<Units> engine_; // the engine, or a stand-in for it
    // Shared with the engine's callbacks, which may outlive the map.
    std::shared_ptr<Replier> replier_;
    Mapping mapping_; // refilled for each request
    std::map<int, Unit> units_;
};

} // namespace karveld::modbus
