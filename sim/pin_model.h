// The unit's network module seen as three lines over time: the host drives
// line 0 (data) and line 1 (clock) with pin-state records, the unit drives
// line 2 (read-back). Pure: no sockets, no threads, no locks.
//
// The rules, applied to each record (the old levels against the new ones):
// - A rising edge of line 1 clocks line 0 into the shift register. The
//   register is eight stages long: seven data stages and, last clocked,
//   a strobe stage.
// - Line 1 falling while line 0 stays high (state 3 -> 1, the write close
//   3,1,0) latches the seven data stages into the outputs, provided the
//   strobe stage holds 1; the earliest of the seven bits becomes channel 1.
//   The read-only close 2,1,0 raises line 0 as line 1 falls: no latch.
// - Line 0 falling while line 1 stays low (state 1 -> 0, the end of both
//   2,1,0 and 3,1,0) loads the read-back register: bits 0-6 the channel
//   data (photocoupler channels show their inputs, relay channels the
//   latched outputs), bit 7 zero, bits 8-11 the status nibble.
// - Every edge of line 1, rising or falling, moves the next bit of the
//   read-back register onto line 2, bit 0 first; emptied stages read 0.
// Driven by the library's scan, the opening 2,1,0 loads the register and
// the replies to records 3-9 carry the data, 11-14 the nibble. The levels
// persist across connections, as the unit's pins do.
#ifndef KARVEL_SIM_PIN_MODEL_H
#define KARVEL_SIM_PIN_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace karvel_sim {

constexpr int PIN_RECORD_SIZE = 9;
constexpr int PIN_REPLY_SIZE = 5;
constexpr uint8_t PIN_COMMAND = 27;

// The status nibble a board with k photocoupler channels (0, 1, 3, 5, 7)
// reports: 15, 14, 12, 8, 0. -1 for any other k.
int nibble_for_photocouplers(int k);
// The library's mapping: 15 -> 0, 14 -> 1, 12 -> 7, 8 -> 31, else 127.
// Its bits are the photocoupler channels.
int status_code_for_nibble(int nibble);

class PinModel {
public:
    // Applies one 9-byte record and writes its 5-byte reply: byte 0 echoes
    // the command, byte 1 holds the line levels after the record (bit 0
    // line 0, bit 1 line 1, bit 2 line 2), bytes 2-4 are 0. Only command 27
    // moves the lines, and only the lines its mask byte (byte 1) selects;
    // its state byte is byte 5.
    void apply(const uint8_t record[PIN_RECORD_SIZE], uint8_t reply[PIN_REPLY_SIZE]);
    // Applies every whole record of a received stream's unread part and
    // appends their replies; returns the bytes used, whole records only,
    // so that a record split across reads waits for its remaining bytes.
    size_t apply_records(const uint8_t *data, size_t size, std::vector<uint8_t> *replies);

    void set_inputs(uint8_t v) { inputs_ = v & 0x7F; }
    void set_outputs(uint8_t v) { outputs_ = v & 0x7F; }
    void set_status_nibble(int nibble) { nibble_ = nibble & 0x0F; }
    uint8_t inputs() const { return inputs_; }
    uint8_t outputs() const { return outputs_; }
    int status_nibble() const { return nibble_; }
    uint8_t photocoupler_mask() const { return (uint8_t)(status_code_for_nibble(nibble_) & 0x7F); }
    // What a load would put into bits 0-6 now.
    uint8_t data_bits() const;
    bool line(int n) const { return n == 0 ? l0_ : n == 1 ? l1_ : l2_; }

    // What went out on line 2: the data of a load made since clear_report()
    // once 7 of its bits, and its nibble once 12, had been shifted out; -1
    // when none did. Bits left from an earlier load are not a report.
    int reported_data() const { return reported_data_; }
    int reported_nibble() const { return reported_nibble_; }
    int latch_count() const { return latches_; }
    void clear_report() {
        reported_data_ = reported_nibble_ = -1;
        shifted_ = NOT_LOADED;
    }

private:
    bool l0_ = false, l1_ = false, l2_ = false;
    uint32_t shift_ = 0;    // clocked bits, the latest in bit 0
    uint32_t readback_ = 0; // bits still to go out on line 2
    uint32_t loaded_ = 0;   // as loaded
    static constexpr int NOT_LOADED = 1 << 20;
    int shifted_ = NOT_LOADED; // bits out since the load
    uint8_t inputs_ = 0, outputs_ = 0;
    int nibble_ = 15;
    int reported_data_ = -1, reported_nibble_ = -1;
    int latches_ = 0;
};

} // namespace karvel_sim

#endif
