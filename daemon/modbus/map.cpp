#include "map.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "frame.h"

namespace karveld::modbus {

namespace engine = karvel::engine;

namespace {

unsigned word(const std::uint8_t *p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

// The first address and the count of a request's bits or registers.
struct Span {
    unsigned first, count;
};
Span span_of(const std::uint8_t *pdu) {
    bool single = pdu[0] == 5 || pdu[0] == 6;
    return {word(pdu + 1), single ? 1u : word(pdu + 3)};
}

bool is_exception(const Frame &reply) { return reply.size() > MBAP_SIZE && (reply[MBAP_SIZE] & 0x80); }

} // namespace

unsigned exception_for(int result) {
    switch (result) {
    case engine::ENGINE_NOT_A_RELAY: return ILLEGAL_ADDRESS;
    case engine::ENGINE_BAD_ARGUMENT: return ILLEGAL_VALUE;
    case engine::ENGINE_INTERLOCK: return ILLEGAL_VALUE; // two of a group at once
    default: return TARGET_FAILED;
    }
}

Map::Map(std::unique_ptr<Units> units)
    : engine_(std::move(units)), replier_(std::make_shared<Replier>()), mapping_(new_unit_mapping()) {}

void Map::set_units(const std::map<int, std::string> &units) {
    std::map<int, Unit> next;
    for (const auto &[modbus_id, id] : units) {
        std::shared_ptr<Pulses> pulses;
        for (const auto &[old_modbus_id, old] : units_)
            if (old.id == id) pulses = old.pulses;
        if (!pulses) {
            pulses = std::make_shared<Pulses>();
            pulses->fill(DEFAULT_PULSE_MS);
        }
        next[modbus_id] = Unit{id, pulses};
    }
    units_ = std::move(next);
}

void Map::fill(const engine::UnitState &state, const Pulses &pulses) {
    // A channel's level: a photocoupler's input, or a relay's contact.
    unsigned levels = (state.inputs & state.photocouplers) | (state.outputs & ~state.photocouplers);
    for (int i = 0; i < 7; i++) {
        mapping_->tab_bits[i] = static_cast<std::uint8_t>(state.outputs >> i & 1);
        mapping_->tab_input_bits[i] = static_cast<std::uint8_t>(levels >> i & 1);
        mapping_->tab_registers[i] = pulses[static_cast<std::size_t>(i)];
    }
    int result = std::clamp(state.result, -32768, 32767);
    auto rtt = std::clamp<std::chrono::microseconds::rep>(state.rtt.count() / 10, 0, 65535);
    mapping_->tab_input_registers[0] = static_cast<std::uint16_t>(state.status);
    mapping_->tab_input_registers[1] = state.online ? 1 : 0;
    mapping_->tab_input_registers[2] = static_cast<std::uint16_t>(static_cast<std::int16_t>(result));
    mapping_->tab_input_registers[3] = static_cast<std::uint16_t>(rtt);
    // A count past 32 bits wraps, as a meter's register does.
    for (std::size_t i = 0; i < 7; i++) {
        const auto count = static_cast<std::uint32_t>(state.counts[i] & 0xffffffffu);
        mapping_->tab_input_registers[COUNTS_FIRST + 2 * i] = static_cast<std::uint16_t>(count >> 16);
        mapping_->tab_input_registers[COUNTS_FIRST + 2 * i + 1] = static_cast<std::uint16_t>(count & 0xffffu);
    }
}

void Map::handle(const std::uint8_t *frame, std::size_t size, Done done) {
    const std::uint8_t *pdu = frame + MBAP_SIZE;
    std::size_t pdu_size = size - MBAP_SIZE;
    auto unit = units_.find(frame[MBAP_SIZE - 1]);
    std::optional<engine::UnitState> state;
    if (unit != units_.end()) state = engine_->unit(unit->second.id);
    if (!state) return done(replier_->exception(frame, TARGET_FAILED));
    if (!served_function(pdu[0])) return done(replier_->exception(frame, ILLEGAL_FUNCTION));
    if (int bad = check_pdu(pdu, pdu_size)) return done(replier_->exception(frame, static_cast<unsigned>(bad)));
    // Between the unit's input registers and the counts there are none.
    if (Span span = span_of(pdu); pdu[0] == 4 && span.first < COUNTS_FIRST && span.first + span.count > UNIT_REGISTERS)
        return done(replier_->exception(frame, ILLEGAL_ADDRESS));

    fill(*state, *unit->second.pulses);
    switch (pdu[0]) {
    case 1:
    case 2: // an offline unit's bits would be stale
        if (!state->online) return done(replier_->exception(frame, TARGET_FAILED));
        return done(replier_->reply(frame, size, mapping_.get()));
    case 3:
    case 4: // readable offline too, so that a client can see why
        return done(replier_->reply(frame, size, mapping_.get()));
    case 5:
    case 15: return write_coils(unit->second, *state, frame, size, std::move(done));
    default: return write_registers(unit->second, *state, frame, size, std::move(done));
    }
}

void Map::write_coils(const Unit &unit, const engine::UnitState &state, const std::uint8_t *frame, std::size_t size,
                      Done done) {
    // libmodbus checks the addresses and writes the values into the mapping;
    // its reply waits for the unit.
    Frame reply = replier_->reply(frame, size, mapping_.get());
    if (reply.empty() || is_exception(reply)) return done(std::move(reply));
    Span span = span_of(frame + MBAP_SIZE);
    std::uint8_t mask = 0, values = 0;
    for (unsigned i = span.first; i < span.first + span.count; i++) {
        mask = static_cast<std::uint8_t>(mask | 1u << i);
        if (mapping_->tab_bits[i]) values = static_cast<std::uint8_t>(values | 1u << i);
    }
    if (!state.online) return done(replier_->exception(frame, TARGET_FAILED));
    if (mask & state.photocouplers) return done(replier_->exception(frame, ILLEGAL_ADDRESS));
    engine_->set_channels(
        unit.id, mask, values,
        [replier = replier_, request = Frame(frame, frame + size), reply = std::move(reply),
         done = std::move(done)](const engine::CommandResult &r) {
            done(r.result == 0 ? reply : replier->exception(request.data(), exception_for(r.result)));
        },
        engine::source::modbus);
}

void Map::write_registers(const Unit &unit, const engine::UnitState &state, const std::uint8_t *frame, std::size_t size,
                          Done done) {
    Frame reply = replier_->reply(frame, size, mapping_.get());
    if (reply.empty() || is_exception(reply)) return done(std::move(reply));
    Span span = span_of(frame + MBAP_SIZE);
    std::uint8_t mask = 0;
    std::vector<std::uint16_t> lengths;
    for (unsigned i = span.first; i < span.first + span.count; i++) {
        mask = static_cast<std::uint8_t>(mask | 1u << i);
        lengths.push_back(mapping_->tab_registers[i]);
    }
    // A pulse of 0 ms is no pulse.
    if (std::count(lengths.begin(), lengths.end(), 0)) return done(replier_->exception(frame, ILLEGAL_VALUE));
    if (!state.online) return done(replier_->exception(frame, TARGET_FAILED));
    if (mask & state.photocouplers) return done(replier_->exception(frame, ILLEGAL_ADDRESS));

    // One pulse per register; the reply waits for all of them, and the
    // lengths are kept once every pulse has begun.
    struct Pending {
        std::size_t left;
        int result = 0;
        Frame request, reply;
        Done done;
    };
    auto pending = std::make_shared<Pending>(
        Pending{lengths.size(), 0, Frame(frame, frame + size), std::move(reply), std::move(done)});
    for (std::size_t k = 0; k < lengths.size(); k++) {
        int channel = static_cast<int>(span.first + k) + 1;
        engine_->pulse(
            unit.id, channel, std::chrono::milliseconds(lengths[k]),
            [pending, replier = replier_, pulses = unit.pulses, first = span.first,
             lengths](const engine::CommandResult &r) {
                if (r.result != 0 && pending->result == 0) pending->result = r.result;
                if (--pending->left > 0) return;
                if (pending->result != 0)
                    return pending->done(replier->exception(pending->request.data(), exception_for(pending->result)));
                std::copy(lengths.begin(), lengths.end(), pulses->begin() + first);
                pending->done(std::move(pending->reply));
            },
            engine::source::modbus);
    }
}

} // namespace karveld::modbus
