// Dv_Open, Dv_OpenEx and Dv_Close, and the start-up, clean-up and
// interface list behind them.
#include <string.h>

#include "addressing/broadcast.h"
#include "karvel.h"
#include "lifecycle.h"
#include "state.h"

#define SOCKETS_VERSION 0x0202
// As many as the system's 1520-byte list area holds; a host with more fails.
#define INTERFACE_RECORDS_MAX 20

int Net_Startup(void) {
    NetTimeout = NET_TIMEOUT_MS;
    uint16_t granted = 0;
    if (Plat_Startup(SOCKETS_VERSION, &granted) != 0) {
        Plat_Cleanup();
        return ERR_WSASTARTUPFAIL;
    }
    if (granted != SOCKETS_VERSION) {
        Plat_Cleanup();
        return ERR_WINSOCKVERSIONFAIL;
    }
    SessionState = STATE_READY;
    return 0;
}

void Net_Cleanup(void) {
    Plat_Cleanup();
    SessionState = STATE_CLOSED;
}

// Taken interfaces fill the table from slot 0 without gaps, so that no
// interface listed behind a skipped one is hidden from the readers.
int Net_Load_Broadcasts(void) {
    SessionState = STATE_CLOSED;
    Plat_Socket probe = Plat_Probe_Socket();
    if (probe == PLAT_SOCKET_BAD) return ERR_SOCKETONINFO;
    Plat_Interface interfaces[INTERFACE_RECORDS_MAX];
    uint32_t count = 0;
    if (Plat_Interface_List(probe, interfaces, INTERFACE_RECORDS_MAX, &count) != 0) {
        Plat_Close_Socket(probe);
        return ERR_WSAIOCTLONINFO;
    }
    int taken = 0;
    for (uint32_t i = 0; i < count && i < INTERFACE_RECORDS_MAX; i++) {
        const Plat_Interface &record = interfaces[i];
        Net_Interface listed;
        listed.up = (record.flags & PLAT_IFF_UP) != 0;
        listed.broadcast = (record.flags & PLAT_IFF_BROADCAST) != 0;
        listed.loopback = (record.flags & PLAT_IFF_LOOPBACK) != 0;
        listed.point_to_point = (record.flags & PLAT_IFF_POINTTOPOINT) != 0;
        listed.address = record.address;
        listed.netmask = record.netmask;
        uint32_t broadcast;
        if (Net_Broadcast_Of(&listed, &broadcast) != 0) continue;
        Plat_Inet_Ntoa(broadcast, BroadcastTable[taken]);
        taken++;
    }
    Plat_Close_Socket(probe);
    if (taken == 0) return ERR_NONETWORKINTERFACEONINFO;
    SessionState = STATE_READY;
    return 0;
}

static int open_library(void) {
    memset(BroadcastTable, 0, sizeof BroadcastTable);
    int result = Net_Startup();
    if (result != 0) return result;
    return Net_Load_Broadcasts();
}

static int open_library_ex(const char *address) {
    int result = Net_Startup();
    if (result != 0) return result;
    // Nothing reads the address; it is kept up to its terminator, so that
    // no byte past the end of a shorter text is read. None keeps zeros.
    memset(GivenAddress, 0, sizeof GivenAddress);
    for (size_t i = 0; address && i < sizeof GivenAddress; i++) {
        GivenAddress[i] = (unsigned char)address[i];
        if (address[i] == 0) break;
    }
    SessionState = STATE_READY;
    return 0;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Open(void) {
    Plat_Lock();
    int result = open_library();
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_OpenEx(const char *address) {
    Plat_Lock();
    int result = open_library_ex(address);
    Plat_Unlock();
    return result;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Close(void) {
    Plat_Lock();
    for (int slot = 0; slot < BROADCAST_SLOTS; slot++) BroadcastTable[slot][0] = 0;
    Net_Cleanup();
    Plat_Unlock();
    return 0;
}
