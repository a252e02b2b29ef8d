// Modbus TCP framing: the MBAP header gives each frame's length, so the
// server reads whole frames itself and libmodbus only ever sees complete
// requests; and the checks on a request's PDU that come before the map.
#pragma once

#include <cstddef>
#include <cstdint>

namespace karveld::modbus {

// Transaction id (2), protocol id (2), length (2), unit id (1).
constexpr std::size_t MBAP_SIZE = 7;
// The largest frame: the header's six bytes before the unit id and 254 after.
constexpr std::size_t MAX_FRAME = 260;

// How many bytes follow the header, from its length field (which counts
// the unit id and the PDU); -1 when the header can't start a Modbus TCP
// frame (protocol id not 0, or a PDU outside 1..253 bytes): that peer is
// not speaking Modbus and is disconnected.
int body_size(const std::uint8_t header[MBAP_SIZE]);

// The function codes the map serves: 1, 2, 3, 4, 5, 6, 15 and 16.
bool served_function(std::uint8_t function);

// 0 when a request's PDU (function code first) of a served function has
// the length, quantity and byte count the protocol gives that function;
// otherwise 0x03 (illegal data value), the exception for a malformed request.
int check_pdu(const std::uint8_t *pdu, std::size_t size);

} // namespace karveld::modbus
