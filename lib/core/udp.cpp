// The one UDP socket: a datagram out, datagrams of an exact length back
// with their senders, and the release.
#include "udp.h"

#include "karvel.h"
#include "state.h"

int Udp_Send(const char *host, int port, const char *data, int length) {
    if (SessionState != STATE_READY) return ERR_UDP_ILLEGALSTATE_ONSEND;
    DatagramPort = port;
    uint32_t address;
    if (Plat_Resolve(host, &address, NetTimeout) != 0) return ERR_GETHOSTBYNAME;

    int result;
    int sent;
    ActiveSocket = Plat_Datagram_Socket();
    if (ActiveSocket == PLAT_SOCKET_BAD) return ERR_UDP_SOCKET;
    ActiveEvent = Plat_Event_Create();
    if (ActiveEvent == PLAT_EVENT_BAD) {
        result = ERR_WSACREATEEVENT;
        goto discard;
    }
    sent = Plat_Send_To(ActiveSocket, data, length, address, (uint16_t)(DatagramPort & 0xFFFF));
    if (sent == PLAT_IO_FAILED) {
        result = ERR_UDP_SENDTO;
        goto discard;
    }
    if (sent != length) {
        result = ERR_UDP_CANNOTSENDFULLDATA;
        goto discard;
    }
    SessionState = STATE_DATAGRAM;
    return 0;

discard:
    Active_Close(CLOSE_EVENT_FIRST);
    return result;
}

int Udp_Receive(char *buffer, int capacity, int expected, char *sender) {
    if (SessionState != STATE_DATAGRAM) return ERR_UDP_ILLEGALSTATE_ONRECEIVE;
    int result;
    uint32_t events = 0;
    uint32_t from = 0;
    int n;
    if (Plat_Event_Select(ActiveSocket, ActiveEvent, PLAT_FD_READ) != 0) {
        result = ERR_EVENTSELECT;
        goto fail;
    }
    // The socket keeps the port it got when the query left; this bind
    // attempt changes nothing and its outcome does not matter.
    Plat_Bind(ActiveSocket, 0, (uint16_t)(DatagramPort & 0xFFFF));
    // A time-out leaves the socket open for the caller to wait again.
    if (Plat_Event_Wait(ActiveEvent, NetTimeout) != PLAT_WAIT_SIGNALLED) return ERR_UDP_TIMEOUT_ONREAD;
    if (Plat_Event_Enum(ActiveSocket, ActiveEvent, &events) != 0) {
        result = ERR_NETWORKEVENT_ONREAD;
        goto fail;
    }
    if (!(events & PLAT_FD_READ)) {
        result = ERR_UDP_UNEXPECTEDEVENT_ONREAD;
        goto fail;
    }
    n = Plat_Recv_From(ActiveSocket, buffer, capacity, &from);
    if (n != PLAT_IO_FAILED) Plat_Inet_Ntoa(from, sender);
    if (n == PLAT_IO_FAILED || n == PLAT_RECV_TOO_LONG || n == 0) {
        result = ERR_UDP_RECV;
        goto fail;
    }
    if (n != expected) {
        result = ERR_UDP_ILLEGAL_RECV_DATA_BYTE;
        goto fail;
    }
    return 0;

fail:
    Active_Close(CLOSE_EVENT_FIRST);
    return result;
}

int Udp_Release(void) {
    if (SessionState != STATE_DATAGRAM) return ERR_UDP_ILLEGALSTATE_ONEND;
    Active_Close(CLOSE_EVENT_FIRST);
    return 0;
}
