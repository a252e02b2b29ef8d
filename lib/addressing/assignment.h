// Giving a unit a new IP address, netmask and data port: a static ARP
// entry on the host, a probe, and the dialogue on the unit's setup port.
#ifndef KARVEL_ADDRESSING_ASSIGNMENT_H
#define KARVEL_ADDRESSING_ASSIGNMENT_H

#include <stdint.h>

// The unit's ports, and the largest setup record and its text line.
enum { PROBE_PORT = 1, SETUP_PORT = 9999, SETUP_RECORD_MAX = 37, SETUP_LINE_SIZE = 76 };

int Tcp_Probe(const char *host_text, int port);
int Setup_Exchange(const char *host_text, const char *ip_text, int mask_bits);
int Setup_Send_Line(const char *text, int count);
int Setup_Send_Record(const unsigned char *record, int size);
// address: the new IP address in network order.
int Setup_Write_Records(uint32_t address, int mask_bits);

#endif
