// Windows implementation of the platform layer: Windows Sockets 2 with
// its event objects, and the shell for the elevated start of a program.
// Every call maps straight onto the system; nothing is allocated here.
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

#include <stddef.h>
#include <string.h>

#include "platform.h"

// The library's constants are the system's own values.
static_assert(PLAT_FD_READ == FD_READ && PLAT_FD_CONNECT == FD_CONNECT && PLAT_FD_CLOSE == FD_CLOSE,
              "network event bits");
static_assert(PLAT_INADDR_NONE == INADDR_NONE, "no-address value");
static_assert(sizeof(INTERFACE_INFO) == PLAT_IFACE_RECORD_SIZE, "interface record size");
static_assert(offsetof(INTERFACE_INFO, iiFlags) == PLAT_IFACE_FLAGS_OFFSET, "interface flags");
static_assert(offsetof(INTERFACE_INFO, iiAddress) + offsetof(sockaddr_in, sin_addr) == PLAT_IFACE_ADDRESS_OFFSET,
              "interface address");
static_assert(offsetof(INTERFACE_INFO, iiNetmask) + offsetof(sockaddr_in, sin_addr) == PLAT_IFACE_NETMASK_OFFSET,
              "interface netmask");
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

} // namespace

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

int Plat_Interface_List(Plat_Socket probe, unsigned char *area, uint32_t size, uint32_t *returned) {
    DWORD bytes = 0;
    if (WSAIoctl(socket_of(probe), SIO_GET_INTERFACE_LIST, NULL, 0, area, size, &bytes, NULL, NULL) != 0) return -1;
    *returned = bytes;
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
    return WSAGetLastError() == WSAEWOULDBLOCK ? PLAT_CONNECT_PENDING : PLAT_CONNECT_FAILED;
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

int Plat_Resolve(const char *name, uint32_t *address) {
    // A dotted address needs no lookup; inet_addr gives the broadcast
    // address the same value as its error, so that one is told apart.
    uint32_t dotted = inet_addr(name);
    if (dotted != INADDR_NONE || strcmp(name, "255.255.255.255") == 0) {
        *address = dotted;
        return 0;
    }
    const hostent *answer = gethostbyname(name);
    if (!answer || answer->h_addrtype != AF_INET || answer->h_length != 4 || !answer->h_addr_list[0]) return -1;
    memcpy(address, answer->h_addr_list[0], 4);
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

void Plat_Start_Elevated(const char *program, const char *arguments) {
    // Windows' arp takes a hardware address only with '-' separators; a MAC
    // written with ':' is handed over in that form.
    char copy[256];
    size_t length = arguments ? strlen(arguments) : 0;
    if (length >= sizeof copy) length = sizeof copy - 1;
    memcpy(copy, arguments ? arguments : "", length);
    copy[length] = 0;
    for (char *word = copy; *word;) {
        size_t size = strcspn(word, " ");
        if (size == 17 && word[2] == ':' && word[5] == ':' && word[8] == ':' && word[11] == ':' && word[14] == ':')
            for (size_t i = 2; i < 17; i += 3) word[i] = '-';
        word += size;
        while (*word == ' ') word++;
    }
    // The system's own program, by its full path: a bare name would be
    // looked for in the host program's folder and the current one first,
    // and whatever stood there would run elevated.
    char path[MAX_PATH];
    UINT folder = GetSystemDirectoryA(path, MAX_PATH);
    size_t name = strlen(program);
    if (folder == 0 || folder + 1 + name + sizeof ".exe" > sizeof path) return;
    path[folder] = '\\';
    memcpy(path + folder + 1, program, name);
    memcpy(path + folder + 1 + name, ".exe", sizeof ".exe");
    // The shell asks for elevation itself; the outcome is not examined and
    // the program is not waited for.
    ShellExecuteA(NULL, "runas", path, copy, NULL, SW_HIDE);
}
