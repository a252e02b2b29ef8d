// Support for the Windows test programs: the test network's addresses as
// the native driver passes them, Winsock peers on loopback and a clock.
#ifndef KARVEL_TESTS_WINDOWS_SUPPORT_H
#define KARVEL_TESTS_WINDOWS_SUPPORT_H

#include <winsock2.h>

#include <chrono>
#include <string>

namespace karvel_win {

// What the driver built around the program (empty when not given).
struct Setting {
    std::string unit_ip;   // the simulated unit that the tests drive
    std::string unit_mac;  // its hardware address, with '-'
    std::string spare_mac; // a second unit, the one that gets a new address
    std::string new_ip;    // that new address, unused so far
    std::string silent_ip; // an address on the test network that never answers
    std::string broadcast; // the test network's broadcast address
};
const Setting &setting();

// A listening TCP socket on loopback. The library's connect completes
// against the listen queue, so a test accepts after Tcp_Connect returned
// and needs no thread.
class TcpListener {
public:
    explicit TcpListener(const char *address = "127.0.0.1", unsigned short port = 0);
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;
    unsigned short port() const { return port_; }
    SOCKET accept_one(); // the caller closes it
private:
    SOCKET socket_;
    unsigned short port_ = 0;
};

// A port on loopback with no listener.
unsigned short free_tcp_port();

// A datagram socket on a loopback address: receives the library's
// datagram and answers its sender.
class UdpPeer {
public:
    explicit UdpPeer(const char *address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    unsigned short port() const { return port_; }
    std::string receive(); // one datagram; its sender becomes the reply address
    void reply(const std::string &datagram);
private:
    SOCKET socket_;
    unsigned short port_ = 0;
    sockaddr_in last_sender_;
};

void close_socket(SOCKET s);

// True when the peer of s has closed the connection: the library's side
// of it is gone.
bool peer_closed(SOCKET s);

template <typename F> long long elapsed_ms(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace karvel_win

#endif
