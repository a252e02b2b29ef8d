#include "state.h"

int32_t SessionState = STATE_CLOSED;
Plat_Socket ActiveSocket = PLAT_SOCKET_BAD;
Plat_Event ActiveEvent = PLAT_EVENT_BAD;
char BroadcastTable[BROADCAST_SLOTS][BROADCAST_SLOT_SIZE];
int32_t PortNumber = PORT_NUMBER_AT_LOAD;
uint32_t NetTimeout = NET_TIMEOUT_MS;
unsigned char GivenAddress[16];
int32_t DatagramPort;

void Active_Discard(void) {
    if (ActiveEvent != PLAT_EVENT_BAD) Plat_Event_Close(ActiveEvent);
    Plat_Close_Socket(ActiveSocket);
    ActiveSocket = PLAT_SOCKET_BAD;
    ActiveEvent = PLAT_EVENT_BAD;
}
