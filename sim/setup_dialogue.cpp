// Parsing and checking the setup dialogue (see setup_dialogue.h).
#include "setup_dialogue.h"

#include <stdio.h>
#include <string.h>

namespace karvel_sim {

namespace {

// The host writes records in uppercase only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The data records in the order they come: load address and count.
const struct { unsigned address, count; } DATA_RECORDS[] = {{0x00, 0x20}, {0x20, 0x20}, {0x40, 0x20}, {0x60, 0x18}};

// The configuration bytes that hold no setting, as the host writes them.
int fixed_configuration_byte(size_t offset) {
    // Settings give -1, which tells record() to accept whatever stands at that offset; for the
    // others the result is the exact value it must find. Offset 6 is a setting, for example, while
    // 4, 5 and 7 must hold 0.
    if (offset < 4 || offset == 6 || offset == 20 || offset == 21) return -1; // the settings
    if (offset == 16) return 0x4C;
    if (offset == 17) return 0x01;
    if (offset == 28) return 0xC0;
    return 0;
}

// Pads with zeros to at least width digits, so hex(0x20, 4) gives "0x0020".
std::string hex(unsigned v, int width) {
    char t[16];
    snprintf(t, sizeof t, "0x%0*X", width, v);
    return t;
}

// Makes received bytes fit for a one-line message: a CR becomes \x0D, and a result over 90
// characters is cut to 87 plus three dots. The loop variable is unsigned so that a byte from 0x80
// up is not sign-extended and prints as two digits.
std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) {
            out += (char)c;
        } else {
            char t[8];
            snprintf(t, sizeof t, "\\x%02X", c);
            out += t;
        }
    }
    return out.size() > 90 ? out.substr(0, 87) + "..." : out;
}

} // namespace

// Collects bytes in token_, so a line may be split over several calls and one call may bring
// several lines. The first byte decides how a line ends: ':' opens a record that runs to '\',
// another start runs to CR. A CR inside a record stays in its text and makes record() refuse it.
void SetupDialogue::feed(const uint8_t *data, size_t size, std::vector<std::string> *lines) {
    for (size_t i = 0; i < size && !failed() && stage_ != Stage::done; i++) {
        char c = (char)data[i];
        // CR ends "S0" and "RS" only; no other line has a line end.
        if (token_.empty() && (c == '\r' || c == '\n')) {
            fail("a line end where none belongs");
            continue;
        }
        // The menu acts on a single byte without waiting for a line end.
        if (stage_ == Stage::menu && token_.empty()) {
            if (lines) lines->push_back(std::string(1, c));
            if (c == 'M') stage_ = Stage::s0;
            else fail("expected \"M\" first, got \"" + shown(std::string(1, c)) + "\"");
            continue;
        }
        bool is_record = !token_.empty() && token_[0] == ':';
        if ((is_record && c == '\\') || (!is_record && c == ':' && token_.empty())) {
            token_ += c;
            if (c == ':') continue;
            if (lines) lines->push_back(token_);
            // token_ is emptied before line() runs, so the next byte starts a new line.
            std::string t;
            t.swap(token_);
            line(t);
            continue;
        }
        if (!is_record && c == '\r') {
            if (lines) lines->push_back(token_);
            std::string t;
            t.swap(token_);
            line(t);
            continue;
        }
        token_ += c;
        // A correct record of 0x20 data bytes has 37 bytes, thus 74 digits and 76 characters with
        // ':' and '\'. The limit keeps token_ from growing without end when no terminator comes.
        if (token_.size() > 200) fail("line too long: \"" + shown(token_) + "\"");
    }
}

void SetupDialogue::line(const std::string &text) {
    switch (stage_) {
    case Stage::s0:
        if (text == "S0") stage_ = Stage::records;
        else fail("expected \"S0\" after \"M\", got \"" + shown(text) + "\"");
        return;
    case Stage::records:
        if (text.empty() || text[0] != ':') {
            fail("expected a record line, got \"" + shown(text) + "\"");
            return;
        }
        record(text);
        return;
    case Stage::rs:
        if (text == "RS") {
            stage_ = Stage::done;
            finished_ = true;
        } else {
            fail("expected \"RS\" after the closing record, got \"" + shown(text) + "\"");
        }
        return;
    default: fail("unexpected \"" + shown(text) + "\"");
    }
}

void SetupDialogue::record(const std::string &text) {
    int number = ++records_;
    std::string where = "record " + std::to_string(number) + " \"" + shown(text) + "\": ";
    // feed() passes a record on only after both ':' and '\', so the length is at least 2 and the
    // subtraction cannot wrap. An empty record is then refused as too short.
    std::string digits = text.substr(1, text.size() - 2);
    if (digits.size() % 2) return fail(where + "odd number of hexadecimal digits");
    std::vector<uint8_t> b;
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0)
            return fail(where + "'" + shown(std::string(1, hi < 0 ? digits[i] : digits[i + 1])) +
                        "' is not an uppercase hexadecimal digit");
        b.push_back((uint8_t)(hi * 16 + lo));
    }
    if (b.size() < 5) return fail(where + "too short");
    size_t n = b[0];
    // Five bytes surround the data: the count, two for the load address, the type and the check
    // byte.
    if (b.size() != n + 5)
        return fail(where + "count " + std::to_string(n) + " but " + std::to_string(b.size() - 5) + " data bytes");
    unsigned address = (unsigned)b[1] << 8 | b[2];
    uint8_t type = b[3];
    if (b.back() != 0xFF) return fail(where + "check byte " + hex(b.back(), 2) + ", not 0xFF");
    if (type == 0x01) {
        if (n != 0) return fail(where + "closing record with data");
        if (address != 0) return fail(where + "closing record at " + hex(address, 4) + ", expected 0x0000");
        // The four data records add up to 0x20 + 0x20 + 0x20 + 0x18 = 0x78. Since config_ grows in
        // step with next_address_, this also guarantees that the offsets read below exist.
        if (next_address_ != SETUP_CONFIG_SIZE)
            return fail(where + "closing record after " + hex((unsigned)next_address_, 4) +
                        " bytes of configuration, expected " + hex(SETUP_CONFIG_SIZE, 4));
        for (size_t i = 0; i < config_.size(); i++) {
            int fixed = fixed_configuration_byte(i);
            if (fixed >= 0 && config_[i] != fixed)
                return fail("configuration byte " + hex((unsigned)i, 2) + " is " + hex(config_[i], 2) + ", expected " +
                            hex((unsigned)fixed, 2));
        }
        // Copied byte for byte, the address stays in network order. settings_ is filled before the
        // last two checks, so it can hold refused values unless finished() is true.
        settings_.ip = 0;
        memcpy(&settings_.ip, &config_[0], 4);
        settings_.mask_bits = config_[6];
        // Bytes 0x34 0x12 give 0x1234, which is port 4660.
        settings_.data_port = config_[20] | config_[21] << 8;
        const uint8_t *ip = &config_[0];
        if (settings_.mask_bits > 32)
            return fail("record 1: mask bits " + std::to_string(settings_.mask_bits) + " above 32");
        if ((ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) || ip[0] >= 224)
            return fail("record 1: IP address " + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                        std::to_string(ip[2]) + "." + std::to_string(ip[3]) + " is not a unit address");
        stage_ = Stage::rs;
        return;
    }
    if (type != 0x10) return fail(where + "type " + hex(type, 2) + ", expected 0x10 (data) or 0x01 (closing)");
    if (n == 0) return fail(where + "data record without data");
    // A gap, a repeat or a swapped pair of records is caught here, because next_address_ moves
    // only when a record is accepted.
    if (address != next_address_)
        return fail(where + "load address " + hex(address, 4) + " out of order, expected " +
                    hex((unsigned)next_address_, 4));
    if (address + n > SETUP_CONFIG_SIZE)
        return fail(where + "data beyond the " + hex(SETUP_CONFIG_SIZE, 4) + " bytes of configuration");
    // Record 1 has index 0. After the four listed counts next_address_ is 0x78, so a fifth data
    // record has already failed the size check above.
    size_t data_record = (size_t)number - 1;
    if (data_record < 4 && n != DATA_RECORDS[data_record].count)
        return fail(where + "count " + std::to_string(n) + ", expected " +
                    std::to_string(DATA_RECORDS[data_record].count));
    config_.insert(config_.end(), b.begin() + 4, b.end() - 1);
    next_address_ = address + n;
}

} // namespace karvel_sim
