// The setup dialogue on TCP 9999 as a byte stream, parsed and checked to
// the byte: "M", then "S0" CR, the configuration records as ':' uppercase
// hex pairs '\', the closing record, and "RS" CR, with no other line end.
// Pure: no sockets.
//
// Records: count, 16-bit load address, type, data, check byte.
// Data records have type 0x10 and come as 0x20 bytes at 0x0000, 0x0020
// and 0x0040 and 0x18 bytes at 0x0060, filling the 0x78 bytes of the
// configuration; the closing record has type 0x01, load address 0x0000 and
// no data; every check byte is 0xFF. Record 1 carries the settings: IP
// address at data 0-3, mask bits at 6, data port at 20-21 (low byte
// first); its bytes 16, 17 and 28 are 0x4C, 0x01 and 0xC0, and every other
// configuration byte is 0.
#ifndef KARVEL_SIM_SETUP_DIALOGUE_H
#define KARVEL_SIM_SETUP_DIALOGUE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace karvel_sim {

constexpr int SETUP_CONFIG_SIZE = 0x78;

struct SetupSettings {
    uint32_t ip = 0; // network order
    int mask_bits = 0;
    int data_port = 0;
};

class SetupDialogue {
public:
    // Feeds received bytes; appends each completed line ("M", "S0", the
    // record text with ':' and '\', "RS") to lines. After an error the
    // rest is ignored.
    void feed(const uint8_t *data, size_t size, std::vector<std::string> *lines);
    bool finished() const { return finished_; } // "RS" came after a good dialogue
    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }
    // Valid once finished().
    SetupSettings settings() const { return settings_; }
    const std::vector<uint8_t> &configuration() const { return config_; }

private:
    enum class Stage { menu, s0, records, rs, done };
    Stage stage_ = Stage::menu;
    std::string token_;
    int records_ = 0;
    size_t next_address_ = 0;
    std::vector<uint8_t> config_;
    SetupSettings settings_;
    bool finished_ = false;
    std::string error_;
    void line(const std::string &text);
    void record(const std::string &text);
    void fail(const std::string &why) {
        if (error_.empty()) error_ = why;
    }
};

} // namespace karvel_sim

#endif
