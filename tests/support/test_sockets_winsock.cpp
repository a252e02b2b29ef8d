// The socket calls and the test network of the transport tests on Windows
// (socket_calls.h, test_sockets.h), run under wine; Winsock is started by
// the test main and the network comes from the driver (win_main.cpp).
#include <winsock2.h>

#include <string.h>

#include <algorithm>

#include "driver_setting.h"
#include "socket_calls.h"
#include "test_sockets.h"

namespace karvel_test {

namespace calls {

namespace {

SOCKET as_socket(intptr_t handle) { return (SOCKET)handle; }

} // namespace

// Port 0 lets the system choose a free port; getsockname then overwrites sa with the real one, so
// *bound_port is right in both cases. On failure the result is -1 and *bound_port is left as it
// was.
intptr_t bound(Kind kind, const char *address, uint16_t port, uint16_t *bound_port) {
    SOCKET s = socket(AF_INET, kind == STREAM ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(address);
    sa.sin_port = htons(port);
    int size = sizeof sa;
    if (bind(s, (sockaddr *)&sa, sizeof sa) != 0 || getsockname(s, (sockaddr *)&sa, &size) != 0) {
        closesocket(s);
        return -1;
    }
    *bound_port = ntohs(sa.sin_port);
    return (intptr_t)s;
}

// The leading :: is needed here and in accept, send and recv: the plain name would find this
// namespace's own function first.
bool listen(intptr_t handle) { return ::listen(as_socket(handle), 8) == 0; }

// Also true for a listener with a connection waiting and for a stream whose peer has closed. A
// timeout of 0 only polls; a select error reads as false.
bool readable(intptr_t handle, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(as_socket(handle), &set);
    // 1500 ms becomes 1 s and 500000 us.
    timeval wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &wait) > 0;
}

intptr_t accept(intptr_t listener) {
    SOCKET s = ::accept(as_socket(listener), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : (intptr_t)s;
}

long send(intptr_t handle, const char *data, size_t size) { return ::send(as_socket(handle), data, (int)size, 0); }

long recv(intptr_t handle, char *data, size_t size) { return ::recv(as_socket(handle), data, (int)size, 0); }

long recv_from(intptr_t handle, char *data, size_t size, std::string *sender) {
    sockaddr_in from;
    int length = sizeof from;
    long n = recvfrom(as_socket(handle), data, (int)size, 0, (sockaddr *)&from, &length);
    // The sender is kept as the raw bytes of its sockaddr_in, not as text, which is the form
    // send_to takes back. A failed receive leaves *sender alone.
    if (n >= 0) sender->assign((const char *)&from, sizeof from);
    return n;
}

void send_to(intptr_t handle, const std::string &data, const std::string &to) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    // The copy never runs past sa; a shorter string leaves the rest zero.
    memcpy(&sa, to.data(), std::min(to.size(), sizeof sa));
    sendto(as_socket(handle), data.data(), (int)data.size(), 0, (const sockaddr *)&sa, sizeof sa);
}

void close(intptr_t handle) { closesocket(as_socket(handle)); }

} // namespace calls

const char *udp_peer_address() { return "127.0.0.1"; }

struct TestNetwork::Parts {};

TestNetwork::TestNetwork() {
    broadcast_ = karvel_win::setting().broadcast;
    silent_ = karvel_win::setting().silent_ip;
    if (broadcast_.empty() || silent_.empty()) error_ = "the driver gives no test network (--broadcast, --silent-ip)";
}

TestNetwork::~TestNetwork() = default;

// Looks at the broadcast setting alone, while the constructor above also needs the silent address.
bool only_loopback() { return karvel_win::setting().broadcast.empty(); }

// GetProcessHandleCount gives 0 under wine.
int open_handle_count() { return -1; }

} // namespace karvel_test
