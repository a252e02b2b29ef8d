// The test side of the transport tests, the same on every platform: peers
// on loopback, a port with no listener, the test network beside loopback
// and a count of open sockets. The peers (test_sockets.cpp) stand on a few
// socket calls (socket_calls.h); those and the rest come in one file per
// platform, chosen by CMake: test_sockets_posix.cpp, test_sockets_winsock.cpp.
// Every peer is driven from the test's own thread, and every wait ends
// after 6000 ms.
#ifndef KARVEL_TESTS_TEST_SOCKETS_H
#define KARVEL_TESTS_TEST_SOCKETS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace karvel_test {

// An accepted TCP connection, closed when destroyed.
class TcpConnection {
public:
    explicit TcpConnection(intptr_t handle = -1) : handle_(handle) {}
    ~TcpConnection();
    TcpConnection(TcpConnection &&other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    TcpConnection(const TcpConnection &) = delete;
    TcpConnection &operator=(const TcpConnection &) = delete;
    bool valid() const { return handle_ != -1; }
    bool send(const std::string &bytes);
    // Reads until n bytes arrived or the other side closed; what arrived.
    std::string read(size_t n);
    // True when the other side closes the connection (what comes before
    // is read away): the library's side of it is gone.
    bool peer_closed();
    void close();

private:
    intptr_t handle_;
};

// A listening TCP socket. The library's connect completes against the
// listen queue, so a test accepts after Tcp_Connect returned.
class TcpListener {
public:
    explicit TcpListener(const char *address = "127.0.0.1", uint16_t port = 0);
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;
    uint16_t port() const { return port_; }
    // The next connection in the queue; not valid() when none came.
    TcpConnection accept();

private:
    intptr_t handle_ = -1;
    uint16_t port_ = 0;
};

// A port on loopback with no listener.
uint16_t free_tcp_port();

// A datagram socket: takes the library's datagrams and answers their sender.
class UdpPeer {
public:
    explicit UdpPeer(const char *address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    uint16_t port() const { return port_; }
    // One datagram ("" when none came); its sender becomes the reply address.
    std::string receive();
    // True when no further datagram has arrived.
    bool nothing_more();
    void reply(const std::string &datagram);

private:
    intptr_t handle_ = -1;
    uint16_t port_ = 0;
    std::string sender_; // the address as the platform holds it
};

// A loopback address other than 127.0.0.1 where the platform lets a UDP
// peer answer from it, to show that the library reports the sender; under
// wine a datagram socket bound to another loopback address still sends from
// 127.0.0.1, so there it is 127.0.0.1.
const char *udp_peer_address();

// The test network beside loopback: on Linux a bridge that the test adds
// to its own namespace while the object lives; under wine the network
// that the driver built around the program (wine_run.cpp).
class TestNetwork {
public:
    TestNetwork();
    ~TestNetwork();
    TestNetwork(const TestNetwork &) = delete;
    TestNetwork &operator=(const TestNetwork &) = delete;
    // Empty when there is no test network; error() then says why.
    const std::string &broadcast() const { return broadcast_; }
    // An address on the network where nothing ever answers.
    const std::string &silent_address() const { return silent_; }
    const std::string &error() const { return error_; }

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::string broadcast_, silent_, error_;
};

// True when the program has no network interface but loopback.
bool only_loopback();

// The process's open sockets and files, to show that a test left none
// open; -1 where the platform cannot count them (under wine), so that any
// two counts are equal there.
int open_handle_count();

} // namespace karvel_test

#endif
