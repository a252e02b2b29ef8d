/*
 * Gives tests TCP and UDP peers that answer from background threads. Each constructor binds a
 * socket, notes the port it got and starts a serve thread; if the bind or the stop pipe fails, no
 * thread starts. The TCP thread gives every accepted connection a handler thread of its own, while
 * the UDP thread records each datagram under a mutex and sends back the whole list of answers. A
 * destructor writes one byte to the stop pipe, joins, and only then closes the descriptors the
 * thread was using.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace karvel_test {

namespace {

// Returns -1 if the bind fails and leaves bound_port untouched. With port 0 the kernel picks a
// free port, which getsockname() then reads back.
int bound_socket(int type, const std::string &address, uint16_t port, uint16_t *bound_port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    socklen_t size = sizeof sa;
    getsockname(fd, (sockaddr *)&sa, &size);
    *bound_port = ntohs(sa.sin_port);
    return fd;
}

// Waits for fd or the stop pipe; true when fd is ready.
bool wait_readable(int fd, int stop_fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // The stop pipe wins when both are ready, so waiting connections or datagrams can't hold up a
    // shutdown.
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & POLLIN);
}

} // namespace

TcpPeer::TcpPeer(Handler handler, const std::string &address, uint16_t port) : handler_(std::move(handler)) {
    listen_fd_ = bound_socket(SOCK_STREAM, address, port, &port_);
    if (listen_fd_ < 0) return;
    listen(listen_fd_, 8);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread(&TcpPeer::serve, this);
}

// The join also waits for serve() to join its handlers, so a handler that never returns blocks
// this destructor.
TcpPeer::~TcpPeer() {
    if (thread_.joinable()) {
        (void)!write(stop_pipe_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

void TcpPeer::serve() {
    std::vector<std::thread> connections;
    while (wait_readable(listen_fd_, stop_pipe_[0])) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // fd is captured by value because the loop moves on to the next one. The handler must
        // leave it open, as it is closed here.
        connections.emplace_back([this, fd] {
            handler_(fd);
            close(fd);
        });
    }
    for (std::thread &t : connections) t.join();
}

void send_all(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += (size_t)n;
    }
}

// The time-out bounds each wait, not the whole call. The result is short after a time-out, a close
// or an error, and bytes beyond n stay in the socket.
std::string read_bytes(int fd, size_t n, int timeout_ms) {
    std::string got;
    char buffer[512];
    while (got.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t r = recv(fd, buffer, std::min(sizeof buffer, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buffer, (size_t)r);
    }
    return got;
}

void wait_for_close(int fd, int timeout_ms) {
    char buffer[256];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
}

UdpPeer::UdpPeer(std::vector<std::string> answers, const std::string &address, uint16_t port)
    : answers_(std::move(answers)) {
    fd_ = bound_socket(SOCK_DGRAM, address, port, &port_);
    if (fd_ < 0) return;
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread(&UdpPeer::serve, this);
}

UdpPeer::~UdpPeer() {
    if (thread_.joinable()) {
        (void)!write(stop_pipe_[1], "x", 1);
        thread_.join();
    }
    for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

std::vector<std::string> UdpPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void UdpPeer::serve() {
    char buffer[2048];
    while (wait_readable(fd_, stop_pipe_[0])) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, (sockaddr *)&from, &size);
        if (n < 0) continue;
        {
            // Recorded before the answers go out, so a client that has its answer will find its
            // datagram in received().
            std::lock_guard<std::mutex> lock(mutex_);
            received_.emplace_back(buffer, (size_t)n);
        }
        for (const std::string &answer : answers_)
            sendto(fd_, answer.data(), answer.size(), 0, (sockaddr *)&from, size);
    }
}

} // namespace karvel_test
