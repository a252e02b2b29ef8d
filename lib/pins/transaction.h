// One pin-control exchange with a unit: connect to its pin-control port,
// send the whole record sequence at once, collect the replies, release.
#ifndef KARVEL_PINS_TRANSACTION_H
#define KARVEL_PINS_TRANSACTION_H

#include <stdint.h>

#include "core/state.h" // TargetAddress, PinCommandBuffer, PinReplyBuffer

enum { PIN_CONTROL_PORT = 30704, PIN_RECORD_SIZE = 9, PIN_REPLY_SIZE = 5 };

// count: the expected number of reply bytes on entry; on return what was
// received (or the expected value on success and on an overrun).
int Pin_Receive_All(unsigned char *buffer, int16_t *count);
int Pin_Transact(int16_t length, int16_t *count);

#endif
