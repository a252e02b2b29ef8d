#include "connect_code.h"

#include <errno.h>

#include "karvel.h"

int Net_Peer_Code(uint32_t address) { return address == 0 ? ERR_CONNECT : 0; }

int Net_Connect_Code(int error) {
    if (error == 0 || error == EINPROGRESS) return 0;
    if (error == ECONNREFUSED) return ERR_SENDERR;
    return ERR_CONNECT;
}
