// Which of the host's interfaces a search goes out on, and to which
// broadcast address. Pure functions over an interface's listed values.
#ifndef KARVEL_ADDRESSING_BROADCAST_H
#define KARVEL_ADDRESSING_BROADCAST_H

#include <stdint.h>

// One IPv4 interface as the system lists it: its flags, and its address
// and netmask in network order.
typedef struct {
    bool up;
    bool broadcast;
    bool loopback;
    bool point_to_point;
    uint32_t address;
    uint32_t netmask;
} Net_Interface;

// The library's rule, kept for its exports: loopback and point-to-point
// links are skipped, any other interface is taken whatever its other
// flags, down ones too. 0 and its broadcast address (every host bit of
// the mask set, whatever broadcast the interface itself is given), or -1.
int Net_Broadcast_Of(const Net_Interface *listed, uint32_t *broadcast);

// The engine's rule: the library's, and only interfaces that are up and
// have broadcast, since a down one can't be searched and one without
// broadcast (a tunnel) carries none. 0 and the address, or -1.
int Net_Searched_Broadcast_Of(const Net_Interface *listed, uint32_t *broadcast);

#endif
