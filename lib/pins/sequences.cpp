#include "sequences.h"

#include "transaction.h"

void Pin_Put_Record(int32_t offset, unsigned char command, unsigned char state) {
    const unsigned char record[PIN_RECORD_SIZE] = {command, 3, 0, 0, 0, state, 0, 0, 0};
    for (int i = 0; i < PIN_RECORD_SIZE; i++) PinCommandBuffer[offset + i] = record[i];
}

// Seven bits from `at`, bit 0 first: line 1 set with line 0 holding the
// bit, then both clear. The closing records latch the bits into the
// outputs (3, 1, 0) or leave them (2, 1, 0).
static void put_bits_and_close(int32_t at, int16_t value, int16_t write_outputs) {
    for (int i = 0; i < 7; i++) {
        Pin_Put_Record(at + 18 * i, PIN_COMMAND, (unsigned char)(2 + ((value >> i) & 1)));
        Pin_Put_Record(at + 18 * i + 9, PIN_COMMAND, 0);
    }
    Pin_Put_Record(at + 126, PIN_COMMAND, write_outputs ? 3 : 2);
    Pin_Put_Record(at + 135, PIN_COMMAND, 1);
    Pin_Put_Record(at + 144, PIN_COMMAND, 0);
}

void Pin_Build_Output(int16_t value, int16_t write_outputs) { put_bits_and_close(0, value, write_outputs); }

void Pin_Build_Scan(int16_t value, int16_t write_outputs) {
    Pin_Put_Record(0, PIN_COMMAND, 2);
    Pin_Put_Record(9, PIN_COMMAND, 1);
    Pin_Put_Record(18, PIN_COMMAND, 0);
    put_bits_and_close(27, value, write_outputs);
}

// Line 2 as reply j carries it: bit 2 of the reply's byte 1.
static int line2(int reply) { return (PinReplyBuffer[PIN_REPLY_SIZE * reply + 1] >> 2) & 1; }

void Pin_Decode_Scan(int16_t received, int16_t *status, int16_t *data) {
    (void)received; // always the full 100 bytes when a scan is decoded
    int bits = 0;
    for (int i = 0; i < 7; i++) bits |= line2(3 + i) << i;
    int nibble = 0;
    for (int m = 0; m < 4; m++) nibble |= line2(11 + m) << m;
    *data = (int16_t)bits;
    switch (nibble) {
    case 15: *status = 0; break;
    case 14: *status = 1; break;
    case 12: *status = 7; break;
    case 8: *status = 31; break;
    default: *status = 127; break;
    }
}
