// The library's four record sequences, built here as bytes so
// that the simulator's tests don't depend on the library, and the
// library's decoding of a scan's replies.
#ifndef KARVEL_TESTS_SIM_SEQUENCES_H
#define KARVEL_TESTS_SIM_SEQUENCES_H

#include <stdint.h>

#include <vector>

inline void put_record(std::vector<uint8_t> &out, int state) {
    uint8_t r[9] = {27, 3, 0, 0, 0, (uint8_t)state, 0, 0, 0};
    out.insert(out.end(), r, r + 9);
}

// Dv_Output / Gpio_InOuts (write) and the 17 records of the scan.
inline std::vector<uint8_t> output_sequence(int value, bool write) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 7; i++) {
        put_record(out, 2 + ((value >> i) & 1));
        put_record(out, 0);
    }
    put_record(out, write ? 3 : 2);
    put_record(out, 1);
    put_record(out, 0);
    return out;
}

// Dv_Input (value 0, no write) and Dv_InOut (write).
inline std::vector<uint8_t> scan_sequence(int value, bool write) {
    std::vector<uint8_t> out;
    put_record(out, 2);
    put_record(out, 1);
    put_record(out, 0);
    std::vector<uint8_t> rest = output_sequence(value, write);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

inline int line2(const std::vector<uint8_t> &replies, int k) { return (replies[5 * k + 1] >> 2) & 1; }

inline int scan_data(const std::vector<uint8_t> &replies) {
    int data = 0;
    for (int i = 0; i < 7; i++) data |= line2(replies, 3 + i) << i;
    return data;
}

inline int scan_status(const std::vector<uint8_t> &replies) {
    int nibble = 0;
    for (int m = 0; m < 4; m++) nibble |= line2(replies, 11 + m) << m;
    switch (nibble) {
    case 15: return 0;
    case 14: return 1;
    case 12: return 7;
    case 8: return 31;
    default: return 127;
    }
}

#endif
