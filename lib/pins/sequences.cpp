#include "sequences.h"

#include "transaction.h"

void Pin_Record_Write(unsigned char *records, int index, unsigned char command, unsigned char state) {
    const unsigned char record[PIN_RECORD_SIZE] = {command, 3, 0, 0, 0, state, 0, 0, 0};
    for (int i = 0; i < PIN_RECORD_SIZE; i++) records[PIN_RECORD_SIZE * index + i] = record[i];
}

// The seven bits from record `first`, bit 0 first: line 1 set with line 0
// holding the bit, then both clear. The closing records latch the bits
// into the outputs (3, 1, 0) or leave them (2, 1, 0).
static void put_bits_and_close(unsigned char *records, int first, int16_t value, int16_t write_outputs) {
    for (int i = 0; i < VALUE_BITS; i++) {
        Pin_Record_Write(records, first + BIT_RECORDS * i, PIN_COMMAND, (unsigned char)(2 + ((value >> i) & 1)));
        Pin_Record_Write(records, first + BIT_RECORDS * i + 1, PIN_COMMAND, 0);
    }
    const int close = first + BIT_RECORDS * VALUE_BITS;
    Pin_Record_Write(records, close, PIN_COMMAND, write_outputs ? 3 : 2);
    Pin_Record_Write(records, close + 1, PIN_COMMAND, 1);
    Pin_Record_Write(records, close + 2, PIN_COMMAND, 0);
}

int Pin_Output_Sequence(unsigned char *records, int16_t value, int16_t write_outputs) {
    put_bits_and_close(records, 0, value, write_outputs);
    return OUTPUT_RECORDS * PIN_RECORD_SIZE;
}

int Pin_Scan_Sequence(unsigned char *records, int16_t value, int16_t write_outputs) {
    Pin_Record_Write(records, 0, PIN_COMMAND, 2);
    Pin_Record_Write(records, 1, PIN_COMMAND, 1);
    Pin_Record_Write(records, 2, PIN_COMMAND, 0);
    put_bits_and_close(records, SCAN_OPENING_RECORDS, value, write_outputs);
    return SCAN_RECORDS * PIN_RECORD_SIZE;
}

// Line 2 as reply j carries it: bit 2 of the reply's byte 1.
static int line2(const unsigned char *replies, int reply) { return (replies[PIN_REPLY_SIZE * reply + 1] >> 2) & 1; }

int16_t Pin_Status_Code(int nibble) {
    switch (nibble) {
    case 15: return 0;
    case 14: return 1;
    case 12: return 7;
    case 8: return 31;
    default: return 127;
    }
}

// The data rides on the replies to the seven bit pulses' first records
// after the opening, the status nibble on the four after them.
void Pin_Scan_Decode(const unsigned char *replies, int16_t *status, int16_t *data) {
    int bits = 0;
    for (int i = 0; i < VALUE_BITS; i++) bits |= line2(replies, SCAN_OPENING_RECORDS + i) << i;
    int nibble = 0;
    for (int m = 0; m < 4; m++) nibble |= line2(replies, SCAN_OPENING_RECORDS + VALUE_BITS + 1 + m) << m;
    *data = (int16_t)bits;
    *status = Pin_Status_Code(nibble);
}
