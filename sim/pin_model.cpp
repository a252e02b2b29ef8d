// The lines-and-edges model of the unit's network module (see pin_model.h).
#include "pin_model.h"

namespace karvel_sim {

int nibble_for_photocouplers(int k) {
    switch (k) {
    case 0: return 15;
    case 1: return 14;
    case 3: return 12;
    case 5: return 8;
    case 7: return 0;
    default: return -1;
    }
}

int status_code_for_nibble(int nibble) {
    switch (nibble) {
    case 15: return 0;
    case 14: return 1;
    case 12: return 7;
    case 8: return 31;
    default: return 127;
    }
}

uint8_t PinModel::data_bits() const {
    uint8_t pc = photocoupler_mask();
    return (uint8_t)(((inputs_ & pc) | (outputs_ & ~pc)) & 0x7F);
}

void PinModel::apply(const uint8_t record[PIN_RECORD_SIZE], uint8_t reply[PIN_REPLY_SIZE]) {
    if (record[0] == PIN_COMMAND) {
        uint8_t mask = record[1], state = record[5];
        bool n0 = (mask & 1) ? (state & 1) != 0 : l0_;
        bool n1 = (mask & 2) ? (state & 2) != 0 : l1_;
        bool rise = !l1_ && n1, fall = l1_ && !n1;
        if (rise) shift_ = (shift_ << 1) | (n0 ? 1u : 0u);
        if (fall && l0_ && n0 && (shift_ & 1)) {
            uint8_t out = 0;
            for (int i = 0; i < 7; i++)
                if (shift_ & (1u << (7 - i))) out |= (uint8_t)(1u << i);
            outputs_ = out;
            latches_++;
        }
        if (rise || fall) {
            l2_ = (readback_ & 1) != 0;
            readback_ >>= 1;
            if (shifted_ < NOT_LOADED) shifted_++;
            if (shifted_ == 7) reported_data_ = (int)(loaded_ & 0x7F);
            if (shifted_ == 12) reported_nibble_ = (int)((loaded_ >> 8) & 0x0F);
        }
        if (!l1_ && !n1 && l0_ && !n0) {
            loaded_ = readback_ = (uint32_t)data_bits() | ((uint32_t)nibble_ << 8);
            shifted_ = 0;
        }
        l0_ = n0;
        l1_ = n1;
    }
    reply[0] = record[0];
    reply[1] = (uint8_t)((l0_ ? 1 : 0) | (l1_ ? 2 : 0) | (l2_ ? 4 : 0));
    reply[2] = reply[3] = reply[4] = 0;
}

size_t PinModel::apply_records(const uint8_t *data, size_t size, std::vector<uint8_t> *replies) {
    size_t used = 0;
    for (; used + PIN_RECORD_SIZE <= size; used += PIN_RECORD_SIZE) {
        uint8_t reply[PIN_REPLY_SIZE];
        apply(data + used, reply);
        replies->insert(replies->end(), reply, reply + PIN_REPLY_SIZE);
    }
    return used;
}

} // namespace karvel_sim
