// The socket calls and the test network of the transport tests on Linux
// (socket_calls.h, test_sockets.h).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "fd_count.h"
#include "socket_calls.h"
#include "test_sockets.h"
#include "testnet.h"

namespace karvel_test {

namespace calls {

// Maps the handles of the socket calls to Linux file descriptors, and sets up the test network
// through karvel_sim::TestNet. The sender's address travels as the raw bytes of a sockaddr_in:
// recv_from packs them into a string and send_to unpacks them.
intptr_t bound(Kind kind, const char *address, uint16_t port, uint16_t *bound_port) {
    int fd = socket(AF_INET, (kind == STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    socklen_t size = sizeof sa;
    // For port 0 the system picks the port during bind, so the real number can only be read back
    // afterwards.
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || getsockname(fd, (sockaddr *)&sa, &size) != 0) {
        ::close(fd);
        return -1;
    }
    *bound_port = ntohs(sa.sin_port);
    return fd;
}

bool listen(intptr_t handle) { return ::listen((int)handle, 8) == 0; }

bool readable(intptr_t handle, int timeout_ms) {
    pollfd p = {(int)handle, POLLIN, 0};
    // A closed or broken connection also wakes poll, which is how a reader gets to see the 0 or -1
    // from recv.
    return poll(&p, 1, timeout_ms) > 0;
}

intptr_t accept(intptr_t listener) { return accept4((int)listener, nullptr, nullptr, SOCK_CLOEXEC); }

// Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and could end the test
// program; with it the call returns -1.
long send(intptr_t handle, const char *data, size_t size) { return ::send((int)handle, data, size, MSG_NOSIGNAL); }

long recv(intptr_t handle, char *data, size_t size) { return ::recv((int)handle, data, size, 0); }

long recv_from(intptr_t handle, char *data, size_t size, std::string *sender) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    long n = recvfrom((int)handle, data, size, 0, (sockaddr *)&from, &length);
    if (n >= 0) sender->assign((const char *)&from, sizeof from);
    return n;
}

void send_to(intptr_t handle, const std::string &data, const std::string &to) {
    sockaddr_in sa{};
    // The cap keeps a longer string from writing past sa; a shorter one leaves the rest zero.
    memcpy(&sa, to.data(), std::min(to.size(), sizeof sa));
    sendto((int)handle, data.data(), data.size(), 0, (const sockaddr *)&sa, sizeof sa);
}

void close(intptr_t handle) { ::close((int)handle); }

} // namespace calls

const char *udp_peer_address() { return "127.0.0.7"; }

struct TestNetwork::Parts {
    karvel_sim::TestNet net;
};

TestNetwork::TestNetwork() : parts_(new Parts) {
    karvel_sim::TestNet &net = parts_->net;
    int n = net.add_network("192.168.1.1/24");
    // When either step fails, both addresses stay empty and only error_ is set.
    if (n < 0 || !net.add_silent_address(n, "192.168.1.99")) {
        error_ = net.last_error();
        return;
    }
    // With a /24 prefix the last byte is the host part, and all ones there is 255.
    broadcast_ = "192.168.1.255";
    silent_ = "192.168.1.99";
}

// Defined here because unique_ptr needs the complete Parts to delete it.
TestNetwork::~TestNetwork() = default;

bool only_loopback() {
    ifaddrs *list = nullptr;
    // If the interfaces cannot be listed, the answer is false.
    if (getifaddrs(&list) != 0) return false;
    // Only interfaces with an IPv4 address count, so one that has just IPv6 does not change the
    // answer.
    bool others = false;
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK)) others = true;
    freeifaddrs(list);
    return !others;
}

int open_handle_count() { return open_descriptor_count(); }

} // namespace karvel_test
