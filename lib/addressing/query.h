// The discovery datagrams: the query every unit answers, and the hardware
// address that an answer carries. Pure functions over the caller's bytes.
#ifndef KARVEL_ADDRESSING_QUERY_H
#define KARVEL_ADDRESSING_QUERY_H

// Constants rather than macros, so that a host's own names of the same
// spelling (a test's simulator, for one) are not rewritten.
enum { DISCOVERY_PORT = 30718, DISCOVERY_QUERY_SIZE = 4, DISCOVERY_REPLY_SIZE = 30, DISCOVERY_REPLY_MAC_OFFSET = 24 };

// Writes the 4-byte query; gives its length.
int Disc_Query(unsigned char query[DISCOVERY_QUERY_SIZE]);
// The hardware address of an answer of `length` bytes: 0 and the six
// bytes, or -1 (nothing written) when the length is not an answer's.
int Disc_Answer_Mac(const unsigned char *answer, int length, unsigned char mac[6]);

#endif
