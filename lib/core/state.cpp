/*
 * Holds the single session that the TCP, UDP and pin-control calls share, so one socket at most is
 * active. SessionState decides which calls are accepted, and Active_Close returns it to ready
 * after a failure or a release.
 */
#include "state.h"

#include <string.h>

int32_t SessionState = STATE_CLOSED;
Plat_Socket ActiveSocket = PLAT_SOCKET_BAD;
Plat_Event ActiveEvent = PLAT_EVENT_BAD;
// Net_Load_Broadcasts fills at most 20 slots, so the last one stays empty.
char BroadcastTable[BROADCAST_SLOTS][BROADCAST_SLOT_SIZE];
int32_t PortNumber = PORT_NUMBER_AT_LOAD;
uint32_t NetTimeout = NET_TIMEOUT_MS;
unsigned char GivenAddress[16];
int32_t DatagramPort;
char TargetAddress[TARGET_ADDRESS_SIZE];
unsigned char PinCommandBuffer[PIN_COMMAND_SIZE];
unsigned char PinReplyBuffer[PIN_REPLY_BUFFER_SIZE];

void State_Reset(void) {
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

void Active_Close(int order) {
    if (order == CLOSE_SOCKET_FIRST) Plat_Close_Socket(ActiveSocket);
    // The event can be missing when its creation failed; the socket is not tested, so callers come
    // here only after opening one.
    if (ActiveEvent != PLAT_EVENT_BAD) Plat_Event_Close(ActiveEvent);
    if (order == CLOSE_EVENT_FIRST) Plat_Close_Socket(ActiveSocket);
    ActiveSocket = PLAT_SOCKET_BAD;
    ActiveEvent = PLAT_EVENT_BAD;
    SessionState = STATE_READY;
}
