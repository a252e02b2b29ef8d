// libmodbus answering one request at a time over a mapping, without a
// socket of its own: its replies go into a local socket pair and come back
// to the caller as bytes, which the server writes on the engine's loop. So
// libmodbus never waits on a client, and a slow client holds no one up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <modbus.h>

namespace karveld::modbus {

using Frame = std::vector<std::uint8_t>;

struct MappingFree {
    void operator()(modbus_mapping_t *m) const { modbus_mapping_free(m); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingFree>;

// A mapping with the map's sizes: 7 coils, 7 discrete inputs, 7 holding
// registers, 114 input registers (of which the map serves 0-3 and
// 100-113), all from address 0.
Mapping new_unit_mapping();

class Replier {
public:
    Replier(); // throws std::runtime_error when libmodbus or the pair can't be made
    ~Replier();
    Replier(const Replier &) = delete;
    Replier &operator=(const Replier &) = delete;

    // libmodbus' reply to a complete request frame (MBAP header first) over
    // mapping, which it also writes a write request's values into; empty
    // when libmodbus fails.
    Frame reply(const std::uint8_t *request, std::size_t size, modbus_mapping_t *mapping);
    // The exception reply with code to the request: its transaction and
    // unit id, its function code with the high bit set (0x81 stays 0x81).
    Frame exception(const std::uint8_t *request, unsigned code);

private:
    Frame take(int sent);
    void release();
    modbus_t *ctx_ = nullptr;
    int pair_[2] = {-1, -1}; // libmodbus writes into 0, the replies are read from 1
};

} // namespace karveld::modbus
