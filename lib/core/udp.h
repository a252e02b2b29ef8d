// The library's one UDP socket, in ActiveSocket and ActiveEvent.
#ifndef KARVEL_CORE_UDP_H
#define KARVEL_CORE_UDP_H

int Udp_Send(const char *host, int port, const char *data, int length);
int Udp_Receive(char *buffer, int capacity, int expected, char *sender);
int Udp_Release(void);

#endif
