/*
 * Fills the outgoing query and copies the hardware address out of a reply.
 */
#include "query.h"

int Disc_Query(unsigned char query[DISCOVERY_QUERY_SIZE]) {
    query[0] = 0x00;
    query[1] = 0x00;
    query[2] = 0x00;
    query[3] = 0xF6;
    return DISCOVERY_QUERY_SIZE;
}

int Disc_Answer_Mac(const unsigned char *answer, int length, unsigned char mac[6]) {
    if (length != DISCOVERY_REPLY_SIZE) return -1;
    // Reads bytes 24 to 29, the last of 30, so the length test keeps it in bounds.
    for (int k = 0; k < 6; k++) mac[k] = answer[DISCOVERY_REPLY_MAC_OFFSET + k];
    return 0;
}
