// The clocked serial sequences behind the output and input calls: each
// value bit is put on line 0 while line 1 is pulsed, and a scan reads
// line 2 back from the replies.
#ifndef KARVEL_PINS_SEQUENCES_H
#define KARVEL_PINS_SEQUENCES_H

#include <stdint.h>

enum { PIN_COMMAND = 27, OUTPUT_RECORDS = 17, SCAN_RECORDS = 20 };

void Pin_Put_Record(int32_t offset, unsigned char command, unsigned char state);
void Pin_Build_Output(int16_t value, int16_t write_outputs);
void Pin_Build_Scan(int16_t value, int16_t write_outputs);
void Pin_Decode_Scan(int16_t received, int16_t *status, int16_t *data);

#endif
