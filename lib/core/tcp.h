// The library's one TCP connection, in ActiveSocket and ActiveEvent.
#ifndef KARVEL_CORE_TCP_H
#define KARVEL_CORE_TCP_H

int Tcp_Connect(const char *host, int port);
int Tcp_Send(const char *data, int length);
int Tcp_Receive(char *buffer, int *length);
int Tcp_Release(void);

#endif
