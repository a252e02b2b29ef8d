// The test side of the transport tests over the platform's socket calls.
#include "test_sockets.h"

#include <algorithm>

#include "socket_calls.h"

namespace karvel_test {

namespace {

// Runs the test's end of each connection or datagram exchange over the functions in calls.
// Accepting and receiving first wait in calls::readable, so a silent library gives an empty or
// false result after WAIT_MS and does not hang the test. Each object owns its handle and closes it
// when destroyed.
const int WAIT_MS = 6000;

} // namespace

TcpConnection::~TcpConnection() { close(); }

void TcpConnection::close() {
    if (handle_ != -1) calls::close(handle_);
    // Forgetting the handle lets the destructor follow an explicit close() without closing twice.
    handle_ = -1;
}

bool TcpConnection::send(const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        long n = calls::send(handle_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

std::string TcpConnection::read(size_t n) {
    std::string got;
    char buffer[512];
    while (got.size() < n && calls::readable(handle_, WAIT_MS)) {
        // Never asks for more than is still missing, so later bytes stay for the next read. For n
        // = 600 the first call takes at most 512.
        long r = calls::recv(handle_, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) break;
        got.append(buffer, (size_t)r);
    }
    return got;
}

bool TcpConnection::peer_closed() {
    char buffer[256];
    while (calls::readable(handle_, WAIT_MS)) {
        long r = calls::recv(handle_, buffer, sizeof buffer);
        // Only an orderly close, 0, counts; a failed receive gives false.
        if (r <= 0) return r == 0;
    }
    return false;
}

TcpListener::TcpListener(const char *address, uint16_t port) {
    handle_ = calls::bound(calls::STREAM, address, port, &port_);
    if (handle_ != -1 && !calls::listen(handle_)) port_ = 0;
}

TcpListener::~TcpListener() {
    if (handle_ != -1) calls::close(handle_);
}

TcpConnection TcpListener::accept() {
    if (handle_ == -1 || !calls::readable(handle_, WAIT_MS)) return TcpConnection();
    return TcpConnection(calls::accept(handle_));
}

uint16_t free_tcp_port() {
    uint16_t port = 0;
    intptr_t handle = calls::bound(calls::STREAM, "127.0.0.1", 0, &port);
    if (handle != -1) calls::close(handle);
    return port;
}

UdpPeer::UdpPeer(const char *address) { handle_ = calls::bound(calls::DATAGRAM, address, 0, &port_); }

UdpPeer::~UdpPeer() {
    if (handle_ != -1) calls::close(handle_);
}

std::string UdpPeer::receive() {
    char buffer[2048];
    if (handle_ == -1 || !calls::readable(handle_, WAIT_MS)) return "";
    long n = calls::recv_from(handle_, buffer, sizeof buffer, &sender_);
    return n > 0 ? std::string(buffer, (size_t)n) : std::string();
}

bool UdpPeer::nothing_more() { return !calls::readable(handle_, 0); }

// Goes to the sender of the last datagram received, so receive() has to come first.
void UdpPeer::reply(const std::string &datagram) { calls::send_to(handle_, datagram, sender_); }

} // namespace karvel_test
