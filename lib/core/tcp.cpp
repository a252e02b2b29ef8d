// The one TCP connection: a bounded connect, sends and receives on it,
// and its release. A failure closes what was opened, the socket first.
#include "tcp.h"

#include "connect_code.h"
#include "karvel.h"
#include "state.h"

#define TCP_EVENTS (PLAT_FD_READ | PLAT_FD_CONNECT | PLAT_FD_CLOSE)

// Dotted text first, then a name lookup; 0 and the address, or -1.
static int host_address(const char *host, uint32_t *address) {
    uint32_t dotted = Plat_Inet_Addr(host);
    if (dotted != PLAT_INADDR_NONE) {
        *address = dotted;
        return 0;
    }
    return Plat_Resolve(host, address, NetTimeout);
}

int Tcp_Connect(const char *host, int port) {
    if (SessionState != STATE_READY) return ERR_ILLEGALSTATE_ONCONNECTION;
    uint32_t address;
    if (host_address(host, &address) != 0) return ERR_GETHOSTBYNAME;

    int result;
    uint32_t events = 0;
    ActiveSocket = Plat_Stream_Socket();
    if (ActiveSocket == PLAT_SOCKET_BAD) return ERR_SOCKET;
    ActiveEvent = Plat_Event_Create();
    if (ActiveEvent == PLAT_EVENT_BAD) {
        result = ERR_WSACREATEEVENT;
        goto discard;
    }
    if (Plat_Event_Select(ActiveSocket, ActiveEvent, TCP_EVENTS) != 0) {
        result = ERR_EVENTSELECT;
        goto discard;
    }
    // What is no peer is not tried.
    result = Net_Peer_Code(address);
    if (result != 0 || Plat_Connect(ActiveSocket, address, (uint16_t)(port & 0xFFFF)) == PLAT_CONNECT_FAILED) {
        result = ERR_CONNECT;
        goto discard;
    }
    if (Plat_Event_Wait(ActiveEvent, NetTimeout) != PLAT_WAIT_SIGNALLED) {
        result = ERR_TIMEOUT_ONCONNECTION;
        goto discard;
    }
    if (Plat_Event_Enum(ActiveSocket, ActiveEvent, &events) != 0) {
        result = ERR_NETWORKEVENT_ONCONNECTION;
        goto discard;
    }
    // The connect event's error is not examined: a refused attempt shows
    // at the first send or receive.
    if (events & PLAT_FD_CONNECT) {
        SessionState = STATE_STREAM;
        return 0;
    }
    result = ERR_UNEXPECTEDEVENT_ONCONNECTION;

discard:
    Active_Close(CLOSE_SOCKET_FIRST);
    return result;
}

int Tcp_Send(const char *data, int length) {
    if (SessionState != STATE_STREAM) return ERR_ILLEGALSTATE_ONWRITE;
    if (Plat_Send(ActiveSocket, data, length) == PLAT_IO_FAILED) {
        Active_Close(CLOSE_SOCKET_FIRST);
        return ERR_SENDERR;
    }
    return 0;
}

int Tcp_Receive(char *buffer, int *length) {
    if (SessionState != STATE_STREAM) return ERR_ILLEGALSTATE_ONREAD;
    int result;
    uint32_t events = 0;
    int n;
    if (Plat_Event_Wait(ActiveEvent, NetTimeout) != PLAT_WAIT_SIGNALLED) {
        result = ERR_TIMEOUT_ONREAD;
        goto fail;
    }
    if (Plat_Event_Enum(ActiveSocket, ActiveEvent, &events) != 0) {
        result = ERR_NETWORKEVENT_ONREAD;
        goto fail;
    }
    if (!(events & PLAT_FD_READ)) {
        result = ERR_UNEXPECTEDEVENT_ONREAD;
        goto fail;
    }
    n = Plat_Recv(ActiveSocket, buffer, *length);
    if (n == PLAT_IO_FAILED) {
        result = ERR_RECVFAIL;
        goto fail;
    }
    *length = n;
    return 0;

fail:
    Active_Close(CLOSE_SOCKET_FIRST);
    return result;
}

int Tcp_Release(void) {
    if (SessionState != STATE_STREAM) return ERR_ILLEGALSTATE_ONRELSEASE;
    Plat_Shutdown(ActiveSocket);
    Active_Close(CLOSE_SOCKET_FIRST);
    return 0;
}
