// The setup dialogue as the library writes it, built here so
// that the simulator's tests don't depend on the library.
#ifndef KARVEL_TESTS_SIM_SETUP_LINES_H
#define KARVEL_TESTS_SIM_SETUP_LINES_H

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

inline std::string record_line(int address, int type, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> r = {(uint8_t)data.size(), (uint8_t)(address >> 8), (uint8_t)address, (uint8_t)type};
    r.insert(r.end(), data.begin(), data.end());
    r.push_back(0xFF);
    std::string line = ":";
    for (uint8_t b : r) {
        char t[3];
        snprintf(t, sizeof t, "%02X", b);
        line += t;
    }
    return line + "\\";
}

inline std::vector<std::string> library_records(const char *ip, int mask_bits, int port) {
    std::vector<uint8_t> d(32, 0);
    uint32_t a = inet_addr(ip);
    memcpy(&d[0], &a, 4);
    d[6] = (uint8_t)mask_bits;
    d[16] = 0x4C;
    d[17] = 0x01;
    d[20] = (uint8_t)port;
    d[21] = (uint8_t)(port >> 8);
    d[28] = 0xC0;
    return {record_line(0, 0x10, d), record_line(0x20, 0x10, std::vector<uint8_t>(32, 0)),
            record_line(0x40, 0x10, std::vector<uint8_t>(32, 0)), record_line(0x60, 0x10, std::vector<uint8_t>(24, 0)),
            record_line(0, 0x01, {})};
}

// What goes on the wire from the host, "M" to "RS" CR.
inline std::string library_dialogue(const char *ip, int mask_bits, int port) {
    std::string wire = "MS0\r";
    for (const std::string &r : library_records(ip, mask_bits, port)) wire += r;
    return wire + "RS\r";
}

#endif
