// Finding a unit's IP address from its hardware address: a query
// broadcast on each host network, the answers matched by the address they
// carry.
#ifndef KARVEL_ADDRESSING_DISCOVERY_H
#define KARVEL_ADDRESSING_DISCOVERY_H

#include "query.h"

int Disc_Send_Query(const char *address_text);
int Disc_Read_Reply(const unsigned char mac[6], char *sender_text, unsigned char *match);

#endif
