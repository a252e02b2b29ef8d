// The clocked serial sequences behind the output and input calls: each
// value bit is put on line 0 while line 1 is pulsed, and a scan reads
// line 2 back from the replies. The sequences and their decoding are pure
// functions over the caller's buffers; the Pin_Build_ and Pin_Decode_Scan
// forms run them over the library's static buffers.
#ifndef KARVEL_PINS_SEQUENCES_H
#define KARVEL_PINS_SEQUENCES_H

#include <stdint.h>

enum { PIN_COMMAND = 27, OUTPUT_RECORDS = 17, SCAN_RECORDS = 20 };

// A scan is 3 opening records, 7 bits of 2 records each and 3 closing
// records; an output sequence is the same without the opening.
enum { SCAN_OPENING_RECORDS = 3, BIT_RECORDS = 2, VALUE_BITS = 7, CLOSING_RECORDS = 3 };

// Record `index` of the sequence at `records`: command, mask 3 0 0 0,
// state 0 0 0.
void Pin_Record_Write(unsigned char *records, int index, unsigned char command, unsigned char state);
// The 17 records of an output sequence, or the 20 of a scan, from the
// first byte of `records`; each gives the number of bytes written.
int Pin_Output_Sequence(unsigned char *records, int16_t value, int16_t write_outputs);
int Pin_Scan_Sequence(unsigned char *records, int16_t value, int16_t write_outputs);
// The input data and the status code that a scan's 100 reply bytes carry.
void Pin_Scan_Decode(const unsigned char *replies, int16_t *status, int16_t *data);
// The status code of a status nibble: 15 -> 0, 14 -> 1, 12 -> 7, 8 -> 31,
// anything else 127; its bits are the photocoupler channels.
int16_t Pin_Status_Code(int nibble);

// The same over PinCommandBuffer and PinReplyBuffer; offset in bytes.
void Pin_Put_Record(int32_t offset, unsigned char command, unsigned char state);
void Pin_Build_Output(int16_t value, int16_t write_outputs);
void Pin_Build_Scan(int16_t value, int16_t write_outputs);
void Pin_Decode_Scan(int16_t received, int16_t *status, int16_t *data);

#endif
