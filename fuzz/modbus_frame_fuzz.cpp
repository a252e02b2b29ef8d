// karveld's Modbus frame handling (daemon/modbus: the MBAP framing, the
// request checks, the map and libmodbus' replies) on any frames, over a
// stand-in for the engine: one unit of any state at unit id 1, one the
// engine doesn't know at 2, none elsewhere; its commands answer at once
// or later, with success or any failure. Every frame gets exactly one
// reply: a normal reply of the request's own function or an exception of
// it, with the request's transaction and unit id and the right MBAP
// length; a normal reply says what the unit's state says, its counts too.
#include "fuzz_input.h"
#include "frame.h"
#include "map.h"

namespace engine = karvel::engine;
namespace modbus = karveld::modbus;

namespace {

unsigned word(const uint8_t *p) { return (unsigned)(p[0] << 8 | p[1]); }

const int failures[] = {engine::ENGINE_UNIT_OFFLINE, engine::ENGINE_NOT_A_RELAY, engine::ENGINE_BAD_ARGUMENT,
                        engine::ENGINE_BUSY,         engine::ENGINE_STOPPED,     -304};

// The engine as the map sees it: one unit, and commands that record what
// they were asked and answer from the input.
class StandIn : public modbus::Units {
public:
    StandIn(FuzzInput &in, const engine::UnitState &state, bool later) : in_(in), state_(state), later_(later) {}

    std::optional<engine::UnitState> unit(const std::string &id) const override {
        if (id != "hall") return std::nullopt;
        return state_;
    }
    void set_channels(const std::string &id, uint8_t mask, uint8_t values, engine::CommandDone done,
                      const std::string &source) override {
        // The map commands only relays of the unit it knows, as Modbus.
        FUZZ_CHECK(id == "hall" && state_.online && source == engine::source::modbus);
        FUZZ_CHECK(mask != 0 && (mask & 0x80) == 0 && (mask & state_.photocouplers) == 0);
        FUZZ_CHECK((values & ~mask) == 0);
        answer(std::move(done));
    }
    void pulse(const std::string &id, int channel, std::chrono::milliseconds length, engine::CommandDone done,
               const std::string &source) override {
        FUZZ_CHECK(id == "hall" && state_.online && source == engine::source::modbus);
        FUZZ_CHECK(channel >= 1 && channel <= 7 && (state_.photocouplers >> (channel - 1) & 1) == 0);
        FUZZ_CHECK(length.count() > 0);
        answer(std::move(done));
    }

    // The answers held back, given after the map has returned, in any order.
    void answer_held() {
        while (!held_.empty()) {
            size_t k = in_.byte() % held_.size();
            engine::CommandDone done = std::move(held_[k]);
            held_.erase(held_.begin() + (long)k);
            give(done);
        }
    }
    int commands = 0, failed = 0;

private:
    void answer(engine::CommandDone done) {
        commands++;
        if (later_) held_.push_back(std::move(done));
        else give(done);
    }
    void give(const engine::CommandDone &done) {
        engine::CommandResult r;
        uint8_t pick = in_.byte();
        r.result = pick < 0xC0 ? 0 : failures[pick % std::size(failures)];
        if (r.result != 0) failed++;
        done(r);
    }
    FuzzInput &in_;
    engine::UnitState state_;
    bool later_;
    std::vector<engine::CommandDone> held_;
};

bool bit(unsigned value, unsigned i) { return (value >> i & 1) != 0; }

// A normal reply of a read: its byte count, and its values those of the unit.
void check_read(const std::vector<uint8_t> &request, const modbus::Frame &reply, const engine::UnitState &state) {
    const uint8_t *pdu = request.data() + modbus::MBAP_SIZE;
    unsigned first = word(pdu + 1), count = word(pdu + 3);
    const uint8_t *data = reply.data() + modbus::MBAP_SIZE + 2;
    bool bits = pdu[0] <= 2;
    FUZZ_CHECK(reply[modbus::MBAP_SIZE + 1] == (bits ? (count + 7) / 8 : count * 2));
    FUZZ_CHECK(reply.size() == modbus::MBAP_SIZE + 2 + reply[modbus::MBAP_SIZE + 1]);
    // Input registers: the unit's four, or the counts' pairs at 100 to 113.
    if (pdu[0] == 4) FUZZ_CHECK(first + count <= 4u || (first >= 100u && first + count <= 114u));
    else FUZZ_CHECK(first + count <= 7u);
    unsigned levels = (state.inputs & state.photocouplers) | (state.outputs & ~state.photocouplers);
    for (unsigned i = 0; i < count; i++) {
        if (pdu[0] == 1) FUZZ_CHECK(bit(data[i / 8], i % 8) == bit(state.outputs, first + i));
        if (pdu[0] == 2) FUZZ_CHECK(bit(data[i / 8], i % 8) == bit(levels, first + i));
        if (pdu[0] == 4 && first + i == 1) FUZZ_CHECK(word(data + 2 * i) == (state.online ? 1u : 0u));
        if (pdu[0] == 4 && first + i >= 100) {
            // A count's high word first; past 32 bits it wraps.
            const unsigned r = first + i - 100;
            const auto c = static_cast<uint32_t>(state.counts[r / 2]);
            FUZZ_CHECK(word(data + 2 * i) == (r % 2 == 0 ? c >> 16 : c & 0xffffu));
        }
    }
    if (pdu[0] <= 2) FUZZ_CHECK(state.online); // never an offline unit's stale bits
}

void check_reply(const std::vector<uint8_t> &request, const modbus::Frame &reply, const engine::UnitState &state,
                 const StandIn &units) {
    FUZZ_CHECK(reply.size() >= modbus::MBAP_SIZE + 2);
    FUZZ_CHECK(reply[0] == request[0] && reply[1] == request[1]);
    FUZZ_CHECK(reply[2] == 0 && reply[3] == 0);
    FUZZ_CHECK(word(reply.data() + 4) == reply.size() - 6);
    FUZZ_CHECK(reply[6] == request[6]);
    uint8_t function = request[modbus::MBAP_SIZE];
    uint8_t replied = reply[modbus::MBAP_SIZE];
    if (replied == (function | 0x80)) {
        // An exception: its code alone follows; a unit of its own id only.
        FUZZ_CHECK(reply.size() == modbus::MBAP_SIZE + 2);
        uint8_t code = reply[modbus::MBAP_SIZE + 1];
        FUZZ_CHECK(code == 0x01 || code == 0x02 || code == 0x03 || code == 0x0B);
        if (request[6] != 1) FUZZ_CHECK(code == 0x0B);
        else if (function & 0x80) FUZZ_CHECK(code == 0x01);
        // A write whose every command succeeded is confirmed.
        FUZZ_CHECK(units.commands == 0 || units.failed > 0);
        return;
    }
    // A normal reply: of a served function, to the unit the engine knows.
    FUZZ_CHECK(replied == function && (function & 0x80) == 0);
    FUZZ_CHECK(modbus::served_function(function));
    FUZZ_CHECK(request[6] == 1);
    const uint8_t *pdu = request.data() + modbus::MBAP_SIZE;
    FUZZ_CHECK(modbus::check_pdu(pdu, request.size() - modbus::MBAP_SIZE) == 0);
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4: return check_read(request, reply, state);
    case 5:
    case 6: // the request echoed
        FUZZ_CHECK(reply.size() == request.size() && std::equal(reply.begin(), reply.end(), request.begin()));
        break;
    default: // address and quantity echoed
        FUZZ_CHECK(reply.size() == modbus::MBAP_SIZE + 5);
        FUZZ_CHECK(std::equal(reply.begin() + 8, reply.end(), request.begin() + 8));
    }
    // A write is confirmed only once every command it made succeeded.
    FUZZ_CHECK(state.online && units.commands > 0 && units.failed == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    engine::UnitState state;
    uint8_t flags = in.byte();
    state.online = flags & 1;
    bool later = flags & 2;
    state.photocouplers = in.byte() & 0x7F;
    state.outputs = in.byte() & 0x7F;
    state.inputs = in.byte() & state.photocouplers;
    state.status = in.byte();
    state.result = (int)in.word();
    state.rtt = std::chrono::microseconds(in.word());
    // Counts of every size, past 32 bits too, from what is read already.
    for (std::size_t i = 0; i < 7; i++)
        state.counts[i] = ((uint64_t)(uint32_t)state.result << 32 | (uint64_t)state.rtt.count()) * (i + 1);

    auto owned = std::make_unique<StandIn>(in, state, later);
    StandIn &units = *owned;
    modbus::Map map(std::move(owned));
    map.set_units({{1, "hall"}, {2, "gone"}});

    while (!in.empty()) {
        std::string header = in.bytes(modbus::MBAP_SIZE);
        std::vector<uint8_t> frame(header.begin(), header.end());
        int body = modbus::body_size(frame.data());
        unsigned protocol = word(frame.data() + 2), length = word(frame.data() + 4);
        // A header that can't start a frame is refused, and only such a one.
        FUZZ_CHECK((body < 0) == (protocol != 0 || length < 2 || length > 254));
        if (body < 0) continue;
        FUZZ_CHECK((size_t)body == length - 1);
        std::string rest = in.bytes((size_t)body);
        frame.insert(frame.end(), rest.begin(), rest.end());
        FUZZ_CHECK(frame.size() <= modbus::MAX_FRAME);

        units.commands = units.failed = 0;
        int answers = 0;
        modbus::Frame reply;
        map.handle(frame.data(), frame.size(), [&](modbus::Frame r) {
            answers++;
            reply = std::move(r);
        });
        units.answer_held();
        FUZZ_CHECK(answers == 1);
        FUZZ_CHECK(!reply.empty()); // a well-framed request always gets an answer
        check_reply(frame, reply, state, units);
    }
    return 0;
}
