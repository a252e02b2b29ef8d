#include "broadcast.h"

int Net_Broadcast_Of(const Net_Interface *listed, uint32_t *broadcast) {
    if (listed->loopback || listed->point_to_point) return -1;
    *broadcast = (listed->address & listed->netmask) | ~listed->netmask;
    return 0;
}

int Net_Searched_Broadcast_Of(const Net_Interface *listed, uint32_t *broadcast) {
    if (!listed->up || !listed->broadcast) return -1;
    return Net_Broadcast_Of(listed, broadcast);
}
