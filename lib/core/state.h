// Library-wide state, process-wide and static, shared by every layer: all
// of it is defined in state.cpp, beside State_Reset.
#ifndef KARVEL_CORE_STATE_H
#define KARVEL_CORE_STATE_H

#include <stdint.h>

#include "../platform/platform.h"

enum {
    STATE_CLOSED = 0,  // networking not started, stopped, or no interface list
    STATE_READY = 1,   // networking started, no socket open
    STATE_STREAM = 2,  // the TCP connection is open
    STATE_DATAGRAM = 3 // the UDP socket is open
};

#define BROADCAST_SLOTS 21
#define BROADCAST_SLOT_SIZE 20
#define BROADCAST_FILLABLE 20
#define NET_TIMEOUT_MS 5000u
#define PORT_NUMBER_AT_LOAD 10001

enum {
    TARGET_ADDRESS_SIZE = 20,   // the IP text of a pin-control call and its NUL
    PIN_COMMAND_SIZE = 180,     // the longest record sequence: 20 records of 9 bytes
    PIN_REPLY_BUFFER_SIZE = 112 // its 100 reply bytes and room for a surplus
};

extern int32_t SessionState;
extern Plat_Socket ActiveSocket;
extern Plat_Event ActiveEvent;
extern char BroadcastTable[BROADCAST_SLOTS][BROADCAST_SLOT_SIZE];
extern int32_t PortNumber;
extern uint32_t NetTimeout;
extern unsigned char GivenAddress[16];
extern int32_t DatagramPort;
extern char TargetAddress[TARGET_ADDRESS_SIZE];
extern unsigned char PinCommandBuffer[PIN_COMMAND_SIZE];
extern unsigned char PinReplyBuffer[PIN_REPLY_BUFFER_SIZE];

// Puts every value above back as it is when the library is loaded, for a
// test or a fuzz run that wants a fresh library; it closes nothing.
void State_Reset(void);

// Which of the two Active_Close closes first.
enum { CLOSE_SOCKET_FIRST, CLOSE_EVENT_FIRST };

// Closes the active socket and its event object (when one was made),
// forgets both and sets STATE_READY. Nothing in the library relies on the
// order: the TCP connection closes its socket first and the UDP socket its
// event first because callers who trace the sockets layer see these calls,
// and each transport has always made them so.
void Active_Close(int order);

#endif
