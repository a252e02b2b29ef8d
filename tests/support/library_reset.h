// Puts the library's statics back as they are at load, so that a test
// or a fuzz run over the platform double starts from a fresh library.
#ifndef KARVEL_TESTS_LIBRARY_RESET_H
#define KARVEL_TESTS_LIBRARY_RESET_H

#include <string.h>

#include "core/state.h"
#include "pins/transaction.h"

inline void reset_library() {
    SessionState = STATE_CLOSED;
    ActiveSocket = PLAT_SOCKET_BAD;
    ActiveEvent = PLAT_EVENT_BAD;
    memset(BroadcastTable, 0, sizeof BroadcastTable);
    PortNumber = PORT_NUMBER_AT_LOAD;
    NetTimeout = NET_TIMEOUT_MS;
    memset(GivenAddress, 0, sizeof GivenAddress);
    DatagramPort = 0;
    memset(TargetAddress, 0, sizeof TargetAddress);
    memset(PinCommandBuffer, 0, sizeof PinCommandBuffer);
    memset(PinReplyBuffer, 0, sizeof PinReplyBuffer);
}

#endif
