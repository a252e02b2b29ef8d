/*
 * Provides the blocking Winsock sockets that play the far end of the library's connections in the
 * tests. Each is bound to a given address, where port 0 lets the system choose, and the port is
 * read back for the test to pass to the library. A UDP peer must receive before it replies, since
 * the receive records where the reply goes.
 */
#include "win_support.h"

#include <string.h>

namespace karvel_win {

namespace {

sockaddr_in loopback(const char *address, unsigned short port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    sa.sin_port = htons(port);
    return sa;
}

unsigned short bound_port(SOCKET s) {
    sockaddr_in sa;
    int size = sizeof sa;
    getsockname(s, (sockaddr *)&sa, &size);
    return ntohs(sa.sin_port);
}

} // namespace

void close_socket(SOCKET s) {
    if (s != INVALID_SOCKET) closesocket(s);
}

TcpListener::TcpListener(const char *address, unsigned short port) {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa = loopback(address, port);
    // port_ stays 0 unless both bind and listen succeed, which a test can check.
    if (bind(socket_, (sockaddr *)&sa, sizeof sa) == 0 && listen(socket_, 4) == 0) port_ = bound_port(socket_);
}

TcpListener::~TcpListener() { close_socket(socket_); }

SOCKET TcpListener::accept_one() { return accept(socket_, nullptr, nullptr); }

// The socket is bound but never listens, and closing it gives the port up again.
unsigned short free_tcp_port() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sa = loopback("127.0.0.1", 0);
    bind(s, (sockaddr *)&sa, sizeof sa);
    unsigned short port = bound_port(s);
    closesocket(s);
    return port;
}

UdpPeer::UdpPeer(const char *address) {
    memset(&last_sender_, 0, sizeof last_sender_);
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = loopback(address, 0);
    if (bind(socket_, (sockaddr *)&sa, sizeof sa) == 0) port_ = bound_port(socket_);
}

UdpPeer::~UdpPeer() { close_socket(socket_); }

std::string UdpPeer::receive() {
    char buffer[512];
    int size = sizeof last_sender_;
    int n = recvfrom(socket_, buffer, sizeof buffer, 0, (sockaddr *)&last_sender_, &size);
    // A zero-length datagram and a failed receive both come back as an empty string.
    return n > 0 ? std::string(buffer, n) : std::string();
}

void UdpPeer::reply(const std::string &datagram) {
    sendto(socket_, datagram.data(), (int)datagram.size(), 0, (sockaddr *)&last_sender_, sizeof last_sender_);
}

// recv returns 0 once the peer has closed in an orderly way; waiting data, a reset or 2 s of
// silence give false.
bool peer_closed(SOCKET s) {
    DWORD wait_ms = 2000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&wait_ms, sizeof wait_ms);
    char byte;
    return recv(s, &byte, 1, 0) == 0;
}

} // namespace karvel_win
