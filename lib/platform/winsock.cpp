// Windows implementation of the platform layer: Windows Sockets 2 with
// its event objects, and the shell for the elevated start of arp. Every
// call maps straight onto the system; nothing is allocated here but what
// the system's name lookup allocates for itself.
//
// One addition: Winsock records a read event once and records it again
// only after the next recv. When data arrives together with the connect
// event, the connect's reading of the events takes the read event along,
// and the receive that follows would wait out its time-out while the data
// lies there. So a socket bound for reads also counts as readable while
// data is waiting, as it does in the POSIX layer.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "core/connect_code.h"
#include "platform.h"

// The library's constants are the system's own values.
static_assert(PLAT_FD_READ == FD_READ && PLAT_FD_CONNECT == FD_CONNECT && PLAT_FD_CLOSE == FD_CLOSE,
              "network event bits");
static_assert(PLAT_INADDR_NONE == INADDR_NONE, "no-address value");
static_assert(PLAT_IFF_UP == IFF_UP && PLAT_IFF_BROADCAST == IFF_BROADCAST && PLAT_IFF_LOOPBACK == IFF_LOOPBACK &&
                  PLAT_IFF_POINTTOPOINT == IFF_POINTTOPOINT && PLAT_IFF_MULTICAST == IFF_MULTICAST,
              "interface flag bits");
static_assert(PLAT_SOCKET_BAD == INVALID_SOCKET, "bad socket value");
static_assert(sizeof(Plat_Event) == sizeof(WSAEVENT), "event handle size");

namespace {

SOCKET socket_of(Plat_Socket socket) { return (SOCKET)socket; }

WSAEVENT event_of(Plat_Event event) { return (WSAEVENT)event; }

// Which socket and events each event object is bound to. The library
// binds one event object at a time; the spare slots leave room.
struct Binding {
    WSAEVENT event;
    SOCKET socket;
    long mask;
};
Binding bindings[4];
const Binding UNBOUND = {WSA_INVALID_EVENT, INVALID_SOCKET, 0};

Binding *binding_of(WSAEVENT event) {
    for (Binding &b : bindings)
        if (b.event == event && event != WSA_INVALID_EVENT) return &b;
    return nullptr;
}

// True when the event object's socket is bound for reads and has data.
bool data_waiting(WSAEVENT event) {
    Binding *b = binding_of(event);
    u_long bytes = 0;
    return b && (b->mask & FD_READ) && ioctlsocket(b->socket, FIONREAD, &bytes) == 0 && bytes > 0;
}

sockaddr_in make_address(uint32_t address, uint16_t port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

SRWLOCK library_lock = SRWLOCK_INIT;

} // namespace

void Plat_Lock(void) { AcquireSRWLockExclusive(&library_lock); }

void Plat_Unlock(void) { ReleaseSRWLockExclusive(&library_lock); }

int Plat_Startup(uint16_t requested, uint16_t *granted) {
    WSADATA data;
    int rc = WSAStartup(requested, &data);
    if (rc != 0) return rc;
    *granted = data.wVersion;
    return 0;
}

void Plat_Cleanup(void) { WSACleanup(); }

Plat_Socket Plat_Probe_Socket(void) { return (Plat_Socket)WSASocketA(AF_INET, SOCK_DGRAM, 0, NULL, 0, 0); }

Plat_Socket Plat_Stream_Socket(void) { return (Plat_Socket)socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

Plat_Socket Plat_Datagram_Socket(void) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s != INVALID_SOCKET) {
        // Discovery sends to broadcast addresses, which Winsock refuses
        // on a socket without this permission.
        BOOL on = TRUE;
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, (const char *)&on, sizeof on);
    }
    return (Plat_Socket)s;
}

void Plat_Shutdown(Plat_Socket socket) { shutdown(socket_of(socket), SD_BOTH); }

void Plat_Close_Socket(Plat_Socket socket) {
    if (socket == PLAT_SOCKET_BAD) return;
    for (Binding &b : bindings)
        if (b.event != WSA_INVALID_EVENT && b.socket == socket_of(socket)) b = UNBOUND;
    closesocket(socket_of(socket));
}

// The system's records (76 bytes each); a list of more than 20 does not
// fit the area and fails, as it always has.
int Plat_Interface_List(Plat_Socket probe, Plat_Interface *list, uint32_t capacity, uint32_t *count) {
    INTERFACE_INFO records[20];
    DWORD size = (DWORD)(capacity < 20 ? capacity : 20) * (DWORD)sizeof(INTERFACE_INFO);
    DWORD bytes = 0;
    if (WSAIoctl(socket_of(probe), SIO_GET_INTERFACE_LIST, NULL, 0, records, size, &bytes, NULL, NULL) != 0) return -1;
    uint32_t whole = (uint32_t)(bytes / sizeof(INTERFACE_INFO));
    for (uint32_t i = 0; i < whole; i++) {
        list[i].flags = (uint32_t)records[i].iiFlags;
        list[i].address = records[i].iiAddress.AddressIn.sin_addr.s_addr;
        list[i].netmask = records[i].iiNetmask.AddressIn.sin_addr.s_addr;
    }
    *count = whole;
    return 0;
}

Plat_Event Plat_Event_Create(void) {
    WSAEVENT event = WSACreateEvent();
    return event == WSA_INVALID_EVENT ? PLAT_EVENT_BAD : (Plat_Event)event;
}

void Plat_Event_Close(Plat_Event event) {
    if (event == PLAT_EVENT_BAD) return;
    if (Binding *b = binding_of(event_of(event))) *b = UNBOUND;
    WSACloseEvent(event_of(event));
}

int Plat_Event_Select(Plat_Socket socket, Plat_Event event, uint32_t mask) {
    if (WSAEventSelect(socket_of(socket), event_of(event), (long)mask) != 0) return -1;
    Binding *b = binding_of(event_of(event));
    for (Binding &free_slot : bindings)
        if (!b && free_slot.event == WSA_INVALID_EVENT) b = &free_slot;
    if (b) *b = Binding{event_of(event), socket_of(socket), (long)mask};
    return 0;
}

int Plat_Event_Wait(Plat_Event event, uint32_t timeout_ms) {
    if (data_waiting(event_of(event))) return PLAT_WAIT_SIGNALLED;
    WSAEVENT events[1] = {event_of(event)};
    DWORD rc = WSAWaitForMultipleEvents(1, events, FALSE, timeout_ms, FALSE);
    if (rc == WSA_WAIT_EVENT_0) return PLAT_WAIT_SIGNALLED;
    if (rc == WSA_WAIT_TIMEOUT) return PLAT_WAIT_TIMEOUT;
    return PLAT_WAIT_FAILED;
}

int Plat_Event_Enum(Plat_Socket socket, Plat_Event event, uint32_t *events) {
    WSANETWORKEVENTS recorded;
    if (WSAEnumNetworkEvents(socket_of(socket), event_of(event), &recorded) != 0) return -1;
    *events = (uint32_t)recorded.lNetworkEvents;
    if (data_waiting(event_of(event))) *events |= PLAT_FD_READ;
    return 0;
}

int Plat_Connect(Plat_Socket socket, uint32_t address, uint16_t port) {
    sockaddr_in sa = make_address(address, port);
    if (connect(socket_of(socket), (const sockaddr *)&sa, sizeof sa) == 0) return PLAT_CONNECT_DONE;
    // Winsock says would-block for an attempt under way and reports a
    // refusal through the connect event only; any other error fails now.
    int error = WSAGetLastError() == WSAEWOULDBLOCK ? EINPROGRESS : EIO;
    return Net_Connect_Code(error) == 0 ? PLAT_CONNECT_PENDING : PLAT_CONNECT_FAILED;
}

int Plat_Bind(Plat_Socket socket, uint32_t address, uint16_t port) {
    sockaddr_in sa = make_address(address, port);
    return bind(socket_of(socket), (const sockaddr *)&sa, sizeof sa) == 0 ? 0 : -1;
}

int Plat_Send(Plat_Socket socket, const char *data, int length) {
    int n = send(socket_of(socket), data, length, 0);
    return n == SOCKET_ERROR ? PLAT_IO_FAILED : n;
}

int Plat_Recv(Plat_Socket socket, char *buffer, int length) {
    int n = recv(socket_of(socket), buffer, length, 0);
    return n == SOCKET_ERROR ? PLAT_IO_FAILED : n;
}

int Plat_Send_To(Plat_Socket socket, const char *data, int length, uint32_t address, uint16_t port) {
    sockaddr_in sa = make_address(address, port);
    int n = sendto(socket_of(socket), data, length, 0, (const sockaddr *)&sa, sizeof sa);
    return n == SOCKET_ERROR ? PLAT_IO_FAILED : n;
}

int Plat_Recv_From(Plat_Socket socket, char *buffer, int capacity, uint32_t *sender) {
    sockaddr_in from;
    memset(&from, 0, sizeof from);
    int from_size = sizeof from;
    int n = recvfrom(socket_of(socket), buffer, capacity, 0, (sockaddr *)&from, &from_size);
    if (n == SOCKET_ERROR) {
        // A datagram longer than the buffer is cut and reported as an
        // error; it still names its sender.
        if (WSAGetLastError() != WSAEMSGSIZE) return PLAT_IO_FAILED;
        *sender = from.sin_addr.s_addr;
        return PLAT_RECV_TOO_LONG;
    }
    *sender = from.sin_addr.s_addr;
    return n;
}

uint32_t Plat_Inet_Addr(const char *text) { return inet_addr(text); }

namespace {

// Name lookups run on a thread of their own, so that the call can stop
// waiting at its time-out. A lookup given up on goes on until the system
// ends it and then writes into its slot; so slots live here, and one is
// taken again only once its thread has left it. The thread holds the
// library loaded until it ends.
struct Lookup {
    char name[64];
    uint32_t address;
    int result;
    volatile LONG running;
};
Lookup lookups[4];

DWORD WINAPI lookup_thread(LPVOID parameter) {
    Lookup *lookup = (Lookup *)parameter;
    ADDRINFOA hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    ADDRINFOA *answer = NULL;
    lookup->result = -1;
    if (getaddrinfo(lookup->name, NULL, &hints, &answer) == 0 && answer && answer->ai_family == AF_INET) {
        lookup->address = ((const sockaddr_in *)answer->ai_addr)->sin_addr.s_addr;
        lookup->result = 0;
    }
    if (answer) freeaddrinfo(answer);
    HMODULE self = NULL;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       (LPCSTR)&lookup_thread, &self);
    InterlockedExchange(&lookup->running, 0);
    FreeLibraryAndExitThread(self, 0);
}

} // namespace

int Plat_Resolve(const char *name, uint32_t *address, uint32_t timeout_ms) {
    // A dotted address needs no lookup; inet_addr gives the broadcast
    // address the same value as its error, so that one is told apart.
    uint32_t dotted = inet_addr(name);
    if (dotted != INADDR_NONE || strcmp(name, "255.255.255.255") == 0) {
        *address = dotted;
        return 0;
    }
    Lookup *lookup = NULL;
    for (Lookup &slot : lookups)
        if (!lookup && slot.running == 0) lookup = &slot;
    if (!lookup || strlen(name) >= sizeof lookup->name) return -1;
    memcpy(lookup->name, name, strlen(name) + 1);
    // A reference to the library for the thread, which it gives back as it ends.
    HMODULE self = NULL;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, (LPCSTR)&lookup_thread, &self)) return -1;
    lookup->running = 1;
    HANDLE thread = CreateThread(NULL, 0, lookup_thread, lookup, 0, NULL);
    if (!thread) {
        lookup->running = 0;
        FreeLibrary(self);
        return -1;
    }
    DWORD waited = WaitForSingleObject(thread, timeout_ms);
    CloseHandle(thread);
    if (waited != WAIT_OBJECT_0 || lookup->result != 0) return -1;
    *address = lookup->address;
    return 0;
}

void Plat_Inet_Ntoa(uint32_t address, char *text) {
    in_addr a;
    a.s_addr = address;
    const char *dotted = inet_ntoa(a);
    size_t length = dotted ? strlen(dotted) : 0;
    if (length > 15) length = 15;
    if (length) memcpy(text, dotted, length);
    text[length] = 0;
}

void Plat_Pause(uint32_t ms) { Sleep(ms); }

int Plat_Add_Static_Arp(uint32_t address, const unsigned char mac[6]) {
    // Windows' arp takes a hardware address with '-' separators only.
    char ip_text[16];
    Plat_Inet_Ntoa(address, ip_text);
    char arguments[48];
    snprintf(arguments, sizeof arguments, "-s %s %02X-%02X-%02X-%02X-%02X-%02X ", ip_text, mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    // The system's own program, by its full path: a bare name would be
    // looked for in the host program's folder and the current one first,
    // and whatever stood there would run elevated.
    char path[MAX_PATH];
    UINT folder = GetSystemDirectoryA(path, MAX_PATH);
    if (folder == 0 || folder + sizeof "\\arp.exe" > sizeof path) return PLAT_ARP_MISSING;
    memcpy(path + folder, "\\arp.exe", sizeof "\\arp.exe");
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return PLAT_ARP_MISSING;
    // The shell asks for elevation itself; the outcome is not examined and
    // the program is not waited for.
    ShellExecuteA(NULL, "runas", path, arguments, NULL, SW_HIDE);
    return 0;
}
