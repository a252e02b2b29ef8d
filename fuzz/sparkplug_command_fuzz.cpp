// A Sparkplug B DCMD and NCMD on any bytes, as the node reads them from
// the broker: no exception escapes; a refused command switches nothing;
// a good one switches only relays of its unit (never an input), and only
// once the unit has been read; an NCMD asks for a rebirth or is refused.
#include <string>

#include "fuzz_input.h"
#include "sparkplug/payload.h"

namespace {

// The unit the command is for, from the input's first byte: how many of
// its channels are photocouplers (its status code), and whether it has
// been read.
karvel::engine::UnitState unit_of(std::uint8_t shape) {
    static constexpr int statuses[] = {0, 1, 7, 31, 127};
    karvel::engine::UnitState s;
    s.id = "u";
    s.known = (shape & 0x80) != 0;
    s.online = s.known;
    s.status = statuses[(shape & 0x7f) % 5];
    s.photocouplers = static_cast<std::uint8_t>(s.status & 0x7f);
    s.counted = static_cast<std::uint8_t>((shape >> 3) & s.photocouplers);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const karvel::engine::UnitState unit = unit_of(data[0]);
    const std::string payload(reinterpret_cast<const char *>(data + 1), size - 1);

    const auto device = karveld::sparkplug::decode_device_command(payload, unit);
    if (!device.refused.empty()) FUZZ_CHECK(device.mask == 0 && device.values == 0);
    FUZZ_CHECK((device.values & ~device.mask) == 0);
    FUZZ_CHECK((device.mask & unit.photocouplers) == 0);
    FUZZ_CHECK((device.mask & ~0x7f) == 0);
    if (!unit.known) FUZZ_CHECK(device.mask == 0 && !device.refused.empty());

    const auto node = karveld::sparkplug::decode_node_command(payload);
    if (node.rebirth) FUZZ_CHECK(node.refused.empty());
    return 0;
}
