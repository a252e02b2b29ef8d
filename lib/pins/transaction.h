// One pin-control exchange with a unit: connect to its pin-control port,
// send the whole record sequence at once, collect the replies, release.
#ifndef KARVEL_PINS_TRANSACTION_H
#define KARVEL_PINS_TRANSACTION_H

#include <stdint.h>

enum {
    PIN_CONTROL_PORT = 30704,
    PIN_RECORD_SIZE = 9,
    PIN_REPLY_SIZE = 5,
    PIN_COMMAND_SIZE = 180,
    PIN_REPLY_BUFFER_SIZE = 112,
    TARGET_ADDRESS_SIZE = 20
};

extern char TargetAddress[TARGET_ADDRESS_SIZE];
extern unsigned char PinCommandBuffer[PIN_COMMAND_SIZE];
extern unsigned char PinReplyBuffer[PIN_REPLY_BUFFER_SIZE];

// count: the expected number of reply bytes on entry; on return what was
// received (or the expected value on success and on an overrun).
int Pin_Receive_All(unsigned char *buffer, int16_t *count);
int Pin_Transact(int16_t length, int16_t *count);

#endif
