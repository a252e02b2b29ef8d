#include "frame.h"

namespace karveld::modbus {

namespace {

unsigned word(const std::uint8_t *p) { return static_cast<unsigned>(p[0] << 8 | p[1]); }

} // namespace

int body_size(const std::uint8_t header[MBAP_SIZE]) {
    unsigned length = word(header + 4);
    if (word(header + 2) != 0 || length < 2 || length > MAX_FRAME - 6) return -1;
    return static_cast<int>(length) - 1;
}

bool served_function(std::uint8_t function) {
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 15:
    case 16: return true;
    default: return false;
    }
}

int check_pdu(const std::uint8_t *pdu, std::size_t size) {
    constexpr int bad = 0x03;
    if (size < 5) return bad;
    unsigned quantity = word(pdu + 3);
    switch (pdu[0]) {
    case 1:
    case 2: // read coils, discrete inputs
        return size == 5 && quantity >= 1 && quantity <= 2000 ? 0 : bad;
    case 3:
    case 4: // read holding, input registers
        return size == 5 && quantity >= 1 && quantity <= 125 ? 0 : bad;
    case 5: // write single coil: on is FF00, off 0000
        return size == 5 && (quantity == 0xFF00 || quantity == 0) ? 0 : bad;
    case 6: // write single register
        return size == 5 ? 0 : bad;
    case 15: // write multiple coils: the byte count covers the bits
        return size >= 6 && quantity >= 1 && quantity <= 1968 && pdu[5] == (quantity + 7) / 8 && size == 6u + pdu[5]
                   ? 0
                   : bad;
    case 16: // write multiple registers: two bytes each
        return size >= 6 && quantity >= 1 && quantity <= 123 && pdu[5] == quantity * 2 && size == 6u + pdu[5] ? 0 : bad;
    default: return bad;
    }
}

} // namespace karveld::modbus
