// The Modbus map's answers from a request frame and the units' state
// alone: a stand-in for the engine holds one unit and answers each
// command with the result it is given, so no socket, engine or unit is
// involved.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modbus/frame.h"
#include "modbus/map.h"

namespace engine = karvel::engine;
namespace mb = karveld::modbus;

namespace {

struct Sent {
    std::string id;
    std::uint8_t mask = 0, values = 0; // set_channels
    int channel = 0;                   // pulse
    long long ms = 0;
    std::string source;
    bool operator==(const Sent &) const = default;
};

// The engine as the map sees it: "hall"'s state, and the commands asked of it.
struct StandIn : mb::Units {
    engine::UnitState state;
    int result = 0; // what each command answers
    std::vector<Sent> *sent;
    explicit StandIn(std::vector<Sent> *log) : sent(log) {}
    std::optional<engine::UnitState> unit(const std::string &id) const override {
        return id == state.id ? std::optional(state) : std::nullopt;
    }
    void set_channels(const std::string &id, std::uint8_t mask, std::uint8_t values, engine::CommandDone done,
                      const std::string &source) override {
        sent->push_back({id, mask, values, 0, 0, source});
        finish(done);
    }
    void pulse(const std::string &id, int channel, std::chrono::milliseconds length, engine::CommandDone done,
               const std::string &source) override {
        sent->push_back({id, 0, 0, channel, length.count(), source});
        finish(done);
    }
    void finish(const engine::CommandDone &done) const {
        engine::CommandResult r;
        r.result = result;
        done(r);
    }
};

struct MapAnswers : ::testing::Test {
    std::vector<Sent> sent;
    StandIn *units = nullptr;
    std::unique_ptr<mb::Map> map;
    MapAnswers() {
        auto stand_in = std::make_unique<StandIn>(&sent);
        units = stand_in.get();
        units->state.id = "hall";
        units->state.known = units->state.online = true;
        units->state.photocouplers = 0b0000011; // channels 1 and 2 are inputs
        units->state.inputs = 0b0000010;
        units->state.outputs = 0b1000100; // relays 3 and 7 on
        units->state.status = 1;
        units->state.result = -12;
        units->state.rtt = std::chrono::microseconds(1234);
        map = std::make_unique<mb::Map>(std::move(stand_in));
        map->set_units({{5, "hall"}});
    }
    // The reply's PDU to a request of unit id `unit` with this PDU.
    std::vector<std::uint8_t> ask(std::vector<std::uint8_t> pdu, std::uint8_t unit = 5) {
        std::vector<std::uint8_t> frame{0x12, 0x34, 0, 0, 0, static_cast<std::uint8_t>(pdu.size() + 1), unit};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        std::vector<std::uint8_t> out;
        bool answered = false;
        map->handle(frame.data(), frame.size(), [&](mb::Frame reply) {
            answered = true;
            out = std::move(reply);
        });
        EXPECT_TRUE(answered);
        if (out.size() < mb::MBAP_SIZE) return out;
        EXPECT_EQ(out[0], 0x12); // the request's transaction
        EXPECT_EQ(out[6], unit);
        return {out.begin() + mb::MBAP_SIZE, out.end()};
    }
};

using Pdu = std::vector<std::uint8_t>;

} // namespace

// Each table reads from the unit's state: coils the relays, discrete
// inputs each channel's level, input registers status, online, the signed
// last result and the round trip in 10 µs, holding registers the pulses.
TEST_F(MapAnswers, ReadsComeFromTheUnitsState) {
    EXPECT_EQ(ask({1, 0, 0, 0, 7}), (Pdu{1, 1, 0b1000100}));
    EXPECT_EQ(ask({2, 0, 0, 0, 7}), (Pdu{2, 1, 0b1000110}));
    EXPECT_EQ(ask({4, 0, 0, 0, 4}), (Pdu{4, 8, 0, 1, 0, 1, 0xff, 0xf4, 0, 123}));
    EXPECT_EQ(ask({3, 0, 5, 0, 2}), (Pdu{3, 4, 0x01, 0xf4, 0x01, 0xf4}));
    // Offline: its bits would be stale, its registers say why.
    units->state.online = false;
    EXPECT_EQ(ask({1, 0, 0, 0, 7}), (Pdu{0x81, mb::TARGET_FAILED}));
    EXPECT_EQ(ask({4, 0, 1, 0, 1}), (Pdu{4, 2, 0, 0}));
    EXPECT_TRUE(sent.empty());
}

// Each channel's count is two input registers from 100, high word first;
// the addresses between the unit's registers and the counts are none.
TEST_F(MapAnswers, CountsAreThirtyTwoBitInputRegisters) {
    units->state.counted = 0b0000101;
    units->state.counts[0] = 0x12345;
    units->state.counts[2] = 0x1'0000'0007; // past 32 bits: wraps
    EXPECT_EQ(ask({4, 0, 100, 0, 6}), (Pdu{4, 12, 0, 1, 0x23, 0x45, 0, 0, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(ask({4, 0, 113, 0, 1}), (Pdu{4, 2, 0, 0}));
    for (Pdu gap : {Pdu{4, 0, 3, 0, 2}, Pdu{4, 0, 4, 0, 1}, Pdu{4, 0, 99, 0, 2}, Pdu{4, 0, 113, 0, 2}})
        EXPECT_EQ(ask(gap), (Pdu{0x84, mb::ILLEGAL_ADDRESS})) << int(gap[2]);
    // Readable offline too, as the other registers.
    units->state.online = false;
    EXPECT_EQ(ask({4, 0, 101, 0, 1}), (Pdu{4, 2, 0x23, 0x45}));
}

// Requests the map can't serve, each with its exception and no command.
TEST_F(MapAnswers, ABadRequestIsItsException) {
    struct Case {
        Pdu pdu;
        std::uint8_t unit;
        Pdu want;
    } cases[] = {
        {{1, 0, 0, 0, 1}, 9, {0x81, mb::TARGET_FAILED}},      // no unit at that id
        {{7}, 5, {0x87, mb::ILLEGAL_FUNCTION}},               // read exception status
        {{1, 0, 6, 0, 2}, 5, {0x81, mb::ILLEGAL_ADDRESS}},    // past coil 6
        {{4, 0, 0, 0, 5}, 5, {0x84, mb::ILLEGAL_ADDRESS}},    // past input register 3
        {{1, 0, 0, 0, 0}, 5, {0x81, mb::ILLEGAL_VALUE}},      // no coils
        {{5, 0, 0, 0xff, 0}, 5, {0x85, mb::ILLEGAL_ADDRESS}}, // channel 1 is an input
        {{6, 0, 3, 0, 0}, 5, {0x86, mb::ILLEGAL_VALUE}},      // a pulse of 0 ms
    };
    for (const Case &c : cases) EXPECT_EQ(ask(c.pdu, c.unit), c.want) << int(c.pdu[0]);
    EXPECT_TRUE(sent.empty());
}

// A write is a command of source modbus, answered with its echo once the
// engine has taken it, or with the exception its result maps to; a pulse
// length is kept only once its pulse has begun.
TEST_F(MapAnswers, WritesAreCommandsAnsweredByTheirResult) {
    EXPECT_EQ(ask({5, 0, 3, 0xff, 0}), (Pdu{5, 0, 3, 0xff, 0}));
    EXPECT_EQ(ask({15, 0, 2, 0, 3, 1, 0b101}), (Pdu{15, 0, 2, 0, 3}));
    EXPECT_EQ(ask({6, 0, 6, 0x01, 0x2c}), (Pdu{6, 0, 6, 0x01, 0x2c}));
    std::string m(engine::source::modbus);
    EXPECT_EQ(sent, (std::vector<Sent>{{"hall", 0b0001000, 0b0001000, 0, 0, m},
                                       {"hall", 0b0011100, 0b0010100, 0, 0, m},
                                       {"hall", 0, 0, 7, 300, m}}));
    EXPECT_EQ(ask({3, 0, 6, 0, 1}), (Pdu{3, 2, 0x01, 0x2c}));

    units->result = engine::ENGINE_BUSY;
    EXPECT_EQ(ask({6, 0, 5, 0, 50}), (Pdu{0x86, mb::TARGET_FAILED}));
    EXPECT_EQ(ask({3, 0, 5, 0, 1}), (Pdu{3, 2, 0x01, 0xf4}));
    units->result = engine::ENGINE_NOT_A_RELAY;
    EXPECT_EQ(ask({5, 0, 4, 0, 0}), (Pdu{0x85, mb::ILLEGAL_ADDRESS}));
    // Two of an interlock group at once: the value is refused.
    units->result = engine::ENGINE_INTERLOCK;
    EXPECT_EQ(ask({15, 0, 3, 0, 2, 1, 0b11}), (Pdu{0x8f, mb::ILLEGAL_VALUE}));
    units->state.online = false;
    sent.clear();
    EXPECT_EQ(ask({5, 0, 4, 0, 0}), (Pdu{0x85, mb::TARGET_FAILED}));
    EXPECT_TRUE(sent.empty());
}

// As a completion-token operation the reply never comes inside the call,
// even for a read answered at once, and comes through the loop it is given
// or the coroutine that awaits it.
TEST_F(MapAnswers, AnAnswerAsAnOperationComesThroughTheLoop) {
    boost::asio::io_context loop;
    const std::vector<std::uint8_t> read{0x12, 0x34, 0, 0, 0, 6, 5, 0x01, 0, 0, 0, 7};
    mb::Frame by_callback;
    map->async_handle(loop.get_executor(), read.data(), read.size(),
                      [&](mb::Frame reply) { by_callback = std::move(reply); });
    EXPECT_TRUE(by_callback.empty()) << "answered inside the call";
    mb::Frame by_coroutine;
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
            by_coroutine = co_await map->async_handle(loop.get_executor(), read.data(), read.size(),
                                                      boost::asio::use_awaitable);
        },
        boost::asio::detached);
    loop.run();
    const std::vector<std::uint8_t> coils{0x12, 0x34, 0, 0, 0, 4, 5, 0x01, 1, 0b1000100};
    EXPECT_EQ(by_callback, coils);
    EXPECT_EQ(by_coroutine, coils);
}
