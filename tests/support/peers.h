// Small network peers for transport tests: a TCP listener that hands each
// accepted connection to a handler on its own thread, and a UDP socket
// that answers datagrams. Both stop and close everything when destroyed.
#ifndef KARVEL_TESTS_PEERS_H
#define KARVEL_TESTS_PEERS_H

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace karvel_test {

class TcpPeer {
public:
    using Handler = std::function<void(int fd)>;
    // Listens on address:port (port 0: any free one).
    TcpPeer(Handler handler, const std::string &address = "127.0.0.1", uint16_t port = 0);
    ~TcpPeer();
    TcpPeer(const TcpPeer &) = delete;
    TcpPeer &operator=(const TcpPeer &) = delete;
    uint16_t port() const { return port_; }

private:
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    Handler handler_;
    std::thread thread_;
    void serve();
};

// Handler helpers.
void send_all(int fd, const std::string &bytes);
// Reads until n bytes arrived or the peer closed; returns what arrived.
std::string read_bytes(int fd, size_t n, int timeout_ms = 6000);
// Waits until the other side closes the connection (or timeout_ms).
void wait_for_close(int fd, int timeout_ms = 6000);

class UdpPeer {
public:
    // Replies to each datagram received on address:port with `answers`,
    // sent back to its sender in order.
    UdpPeer(std::vector<std::string> answers, const std::string &address = "127.0.0.1", uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    uint16_t port() const { return port_; }
    // The datagrams received so far.
    std::vector<std::string> received();

private:
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::vector<std::string> answers_;
    std::vector<std::string> received_;
    std::mutex mutex_;
    std::thread thread_;
    void serve();
};

} // namespace karvel_test

#endif
