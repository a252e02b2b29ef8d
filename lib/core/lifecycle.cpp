// Dv_Open, Dv_OpenEx and Dv_Close, and the start-up, clean-up and
// interface list behind them.
#include <string.h>

#include "karvel.h"
#include "lifecycle.h"
#include "state.h"

#define SOCKETS_VERSION 0x0202
#define INTERFACE_AREA_SIZE 1520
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

static uint32_t record_word(const unsigned char *record, int offset) {
    uint32_t value;
    memcpy(&value, record + offset, 4);
    return value;
}

// Taken interfaces fill the table from slot 0 without gaps, so that no
// interface listed behind a skipped one is hidden from the readers.
int Net_Load_Broadcasts(void) {
    SessionState = STATE_CLOSED;
    Plat_Socket probe = Plat_Probe_Socket();
    if (probe == PLAT_SOCKET_BAD) return ERR_SOCKETONINFO;
    unsigned char area[INTERFACE_AREA_SIZE];
    uint32_t returned = 0;
    if (Plat_Interface_List(probe, area, sizeof area, &returned) != 0) {
        Plat_Close_Socket(probe);
        return ERR_WSAIOCTLONINFO;
    }
    uint32_t count = returned / PLAT_IFACE_RECORD_SIZE;
    if (count > INTERFACE_RECORDS_MAX) count = INTERFACE_RECORDS_MAX;
    int taken = 0;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char *record = area + i * PLAT_IFACE_RECORD_SIZE;
        uint32_t flags = record_word(record, PLAT_IFACE_FLAGS_OFFSET);
        if (flags & (PLAT_IFF_LOOPBACK | PLAT_IFF_POINTTOPOINT)) continue;
        uint32_t address = record_word(record, PLAT_IFACE_ADDRESS_OFFSET);
        uint32_t mask = record_word(record, PLAT_IFACE_NETMASK_OFFSET);
        Plat_Inet_Ntoa((address & mask) | ~mask, BroadcastTable[taken]);
        taken++;
    }
    Plat_Close_Socket(probe);
    if (taken == 0) return ERR_NONETWORKINTERFACEONINFO;
    SessionState = STATE_READY;
    return 0;
}

extern "C" KARVEL_API int KARVEL_CALL Dv_Open(void) {
    memset(BroadcastTable, 0, sizeof BroadcastTable);
    int result = Net_Startup();
    if (result != 0) return result;
    return Net_Load_Broadcasts();
}

extern "C" KARVEL_API int KARVEL_CALL Dv_OpenEx(const char *address) {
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

extern "C" KARVEL_API int KARVEL_CALL Dv_Close(void) {
    for (int slot = 0; slot < BROADCAST_SLOTS; slot++) BroadcastTable[slot][0] = 0;
    Net_Cleanup();
    return 0;
}
