// The sequences over the library's static buffers, for the exports.
#include "sequences.h"

#include "transaction.h"

void Pin_Put_Record(int32_t offset, unsigned char command, unsigned char state) {
    Pin_Record_Write(PinCommandBuffer + offset, 0, command, state);
}

void Pin_Build_Output(int16_t value, int16_t write_outputs) {
    Pin_Output_Sequence(PinCommandBuffer, value, write_outputs);
}

void Pin_Build_Scan(int16_t value, int16_t write_outputs) { Pin_Scan_Sequence(PinCommandBuffer, value, write_outputs); }

void Pin_Decode_Scan(int16_t received, int16_t *status, int16_t *data) {
    (void)received; // always the full 100 bytes when a scan is decoded
    Pin_Scan_Decode(PinReplyBuffer, status, data);
}
