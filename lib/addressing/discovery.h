// Finding a unit's IP address from its hardware address: a query
// broadcast on each host network, the answers matched by the address they
// carry.
#ifndef KARVEL_ADDRESSING_DISCOVERY_H
#define KARVEL_ADDRESSING_DISCOVERY_H

// Constants rather than macros, so that a host's own names of the same
// spelling (a test's simulator, for one) are not rewritten.
enum { DISCOVERY_PORT = 30718, DISCOVERY_QUERY_SIZE = 4, DISCOVERY_REPLY_SIZE = 30, DISCOVERY_REPLY_MAC_OFFSET = 24 };

int Disc_Send_Query(const char *address_text);
int Disc_Read_Reply(const unsigned char mac[6], char *sender_text, unsigned char *match);

#endif
