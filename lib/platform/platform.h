// The library's view of the operating system: the lock of its calls,
// sockets with event objects, the interface list, address conversion, a
// pause and the static neighbour entry. One implementation file per
// platform (posix.cpp, winsock.cpp); nothing outside this folder knows
// which one is linked.
#ifndef KARVEL_PLATFORM_H
#define KARVEL_PLATFORM_H

#include <stdint.h>

typedef uintptr_t Plat_Socket;
#define PLAT_SOCKET_BAD (~(Plat_Socket)0)

typedef void *Plat_Event;
#define PLAT_EVENT_BAD ((Plat_Event)0)

// Network events an event object can record (the values Windows uses).
#define PLAT_FD_READ 0x01
#define PLAT_FD_CONNECT 0x10
#define PLAT_FD_CLOSE 0x20

#define PLAT_INADDR_NONE 0xFFFFFFFFu

// One IPv4 interface of the host: its PLAT_IFF_* flags, its address and
// its netmask, both in network order.
typedef struct {
    uint32_t flags;
    uint32_t address;
    uint32_t netmask;
} Plat_Interface;
#define PLAT_IFF_UP 0x1
#define PLAT_IFF_BROADCAST 0x2
#define PLAT_IFF_LOOPBACK 0x4
#define PLAT_IFF_POINTTOPOINT 0x8
#define PLAT_IFF_MULTICAST 0x10

enum Plat_Wait_Result { PLAT_WAIT_SIGNALLED = 0, PLAT_WAIT_TIMEOUT = 1, PLAT_WAIT_FAILED = 2 };
enum Plat_Connect_Result { PLAT_CONNECT_DONE = 0, PLAT_CONNECT_PENDING = 1, PLAT_CONNECT_FAILED = 2 };

// Receive results besides a byte count.
#define PLAT_IO_FAILED (-1)
#define PLAT_RECV_TOO_LONG (-2)

// The library's exported calls hold this process-wide lock from entry to
// return, so that no two of them ever use its state at once; a second
// thread waits for the first call to return.
void Plat_Lock(void);
void Plat_Unlock(void);

// Start-up and clean-up of the sockets layer. Plat_Startup returns 0 and
// the granted version word (0x0202 for 2.2), or non-zero when it fails.
int Plat_Startup(uint16_t requested, uint16_t *granted);
void Plat_Cleanup(void);

// Sockets. The probe socket serves the interface list only; datagram
// sockets carry broadcast permission.
Plat_Socket Plat_Probe_Socket(void);
Plat_Socket Plat_Stream_Socket(void);
Plat_Socket Plat_Datagram_Socket(void);
void Plat_Shutdown(Plat_Socket socket);
void Plat_Close_Socket(Plat_Socket socket);

// Fills list with the host's IPv4 interfaces in the system's order; a host
// with more than capacity of them fails. Returns 0 and their number, or
// non-zero.
int Plat_Interface_List(Plat_Socket probe, Plat_Interface *list, uint32_t capacity, uint32_t *count);

// Event objects. Plat_Event_Select binds one to a socket's events (a mask
// of PLAT_FD_*) and makes the socket non-blocking; Plat_Event_Wait waits
// at most timeout_ms for a recorded event; Plat_Event_Enum reads and
// resets what was recorded. Select and Enum return 0 on success.
Plat_Event Plat_Event_Create(void);
void Plat_Event_Close(Plat_Event event);
int Plat_Event_Select(Plat_Socket socket, Plat_Event event, uint32_t mask);
int Plat_Event_Wait(Plat_Event event, uint32_t timeout_ms);
int Plat_Event_Enum(Plat_Socket socket, Plat_Event event, uint32_t *events);

// Addresses are in network order, ports in host order.
int Plat_Connect(Plat_Socket socket, uint32_t address, uint16_t port);
int Plat_Bind(Plat_Socket socket, uint32_t address, uint16_t port);

// Byte counts, or PLAT_IO_FAILED. A send that would block fails.
int Plat_Send(Plat_Socket socket, const char *data, int length);
int Plat_Recv(Plat_Socket socket, char *buffer, int length);
int Plat_Send_To(Plat_Socket socket, const char *data, int length, uint32_t address, uint16_t port);
// One datagram and its sender; PLAT_RECV_TOO_LONG when it was longer
// than capacity.
int Plat_Recv_From(Plat_Socket socket, char *buffer, int capacity, uint32_t *sender);

// Dotted text to address, PLAT_INADDR_NONE when the text is no address.
uint32_t Plat_Inet_Addr(const char *text);
// Name (or dotted text) to the first address of the answer; 0 on success.
// The lookup gives up after timeout_ms.
int Plat_Resolve(const char *name, uint32_t *address, uint32_t timeout_ms);
// Address to dotted text, at most 15 characters and a NUL.
void Plat_Inet_Ntoa(uint32_t address, char *text);

void Plat_Pause(uint32_t ms);

// Starts the system's own arp, elevated and with no window, to add the
// static entry that maps address (network order) to the six bytes of mac;
// does not wait for it or look at its outcome. PLAT_ARP_MISSING when the
// host has no arp program, and nothing is started.
#define PLAT_ARP_MISSING (-1)
int Plat_Add_Static_Arp(uint32_t address, const unsigned char mac[6]);

#endif
