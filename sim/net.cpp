// POSIX socket helpers of the simulator (see net.h).
#include "net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace karvel_sim {

// The address comes out in network byte order, ready for sin_addr, and is written only on success.
bool parse_ipv4(const std::string &text, uint32_t *address) {
    unsigned parts[4];
    int used = 0;
    char tail;
    if (sscanf(text.c_str(), "%3u.%3u.%3u.%3u%n%c", &parts[0], &parts[1], &parts[2], &parts[3], &used, &tail) != 4 ||
        used != (int)text.size())
        return false;
    // %u would also take leading spaces and signs, so only digits and dots may pass.
    for (char c : text)
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    uint32_t host = 0;
    for (unsigned p : parts) {
        if (p > 255) return false;
        host = (host << 8) | p;
    }
    *address = htonl(host);
    return true;
}

std::string ipv4_text(uint32_t address) {
    char text[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 17 characters are six pairs and five separators, which must all equal the first one:
// "00-11:22-33-44-55" is refused. On false, mac may already hold the first bytes.
bool parse_mac(const std::string &text, uint8_t mac[6]) {
    if (text.size() != 17) return false;
    char sep = text[2];
    if (sep != '-' && sep != ':') return false;
    for (int i = 0; i < 6; i++) {
        int hi = hex_value(text[3 * i]), lo = hex_value(text[3 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        if (i < 5 && text[3 * i + 2] != sep) return false;
        mac[i] = (uint8_t)(hi * 16 + lo);
    }
    return true;
}

std::string mac_text(const uint8_t mac[6]) {
    char text[18];
    snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The mask is in network byte order. For 24 bits, 1 << 8 less 1 is 0xFF, inverted 0xFFFFFF00. The
// ends are handled apart, since a shift by 32 or by a negative count is undefined.
uint32_t prefix_mask(int bits) {
    if (bits <= 0) return 0;
    if (bits >= 32) return 0xFFFFFFFFu;
    return htonl(~((1u << (32 - bits)) - 1));
}

static std::string where(uint32_t address, int port) { return ipv4_text(address) + ":" + std::to_string(port); }

// The caller owns the returned descriptor; -1 means failure, and error may be null. With port 0
// the system picks a free port, which bound_port then tells.
int tcp_listen(uint32_t address, int port, std::string *error) {
    // Non-blocking, so that a stale readiness never blocks in accept.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons((uint16_t)port);
    // A backlog as deep as the system allows: many clients calling at once
    // must not have connection requests dropped and resent a second later.
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0) {
        // The message is built before close, which could change errno.
        if (error) *error = "cannot listen at " + where(address, port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Unlike the TCP listener this socket blocks, so a reader that must not wait has to ask for that
// in each call, as serve_discovery does with MSG_DONTWAIT.
int udp_bind(uint32_t address, int port, bool reuse, std::string *error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        if (error) *error = "cannot bind UDP " + where(address, port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int bound_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, (sockaddr *)&sa, &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

std::string peer_text(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd, (sockaddr *)&sa, &len) != 0) return "?";
    return where(sa.sin_addr.s_addr, ntohs(sa.sin_port));
}

std::string local_address_text(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, (sockaddr *)&sa, &len) != 0) return "?";
    return ipv4_text(sa.sin_addr.s_addr);
}

// A negative timeout waits without limit, and a negative fd watches stop_fd alone.
Wait wait_readable(int fd, int stop_fd, int timeout_ms) {
    // Fixed once before the loop, so that a poll restarted after a signal waits only for the time
    // left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        int wait = -1;
        if (timeout_ms >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Clamped at 0, because poll would take a negative wait as endless.
            wait = left.count() < 0 ? 0 : (int)left.count();
        }
        int n = poll(p, fd >= 0 ? 2 : 1, wait);
        if (n < 0 && errno == EINTR) continue;
        // Any other poll failure counts as a stop, so that a caller's loop ends instead of
        // spinning.
        if (n < 0) return Wait::stopped;
        // Tested before the result for fd: when both are ready, the stop wins.
        if (p[0].revents) return Wait::stopped;
        if (n == 0) return Wait::timeout;
        return Wait::ready;
    }
}

// True when the whole pause went by, false when a stop cut it short.
bool pause_ms(int stop_fd, int ms) { return wait_readable(-1, stop_fd, ms) == Wait::timeout; }

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed connection into
// an error instead of SIGPIPE. After false, some bytes may already have gone out.
bool send_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Setting the caller's variable to -1 makes a second call do nothing, rather than close a number
// that the system has since given to another file.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool find_interface(uint32_t address, std::string *name, int *prefix) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *a = list; a && !found; a = a->ifa_next) {
        // getifaddrs leaves ifa_addr null for an interface without an address.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (((sockaddr_in *)a->ifa_addr)->sin_addr.s_addr != address) continue;
        found = true;
        if (name) *name = a->ifa_name;
        if (prefix) {
            uint32_t mask = a->ifa_netmask ? ntohl(((sockaddr_in *)a->ifa_netmask)->sin_addr.s_addr) : 0;
            int bits = 0;
            while (bits < 32 && (mask & (0x80000000u >> bits))) bits++;
            *prefix = bits;
        }
    }
    freeifaddrs(list);
    return found;
}

bool interface_mac(const std::string &name, uint8_t mac[6]) {
    // A name must leave room for its terminating NUL in ifr_name; the zeroed request supplies it,
    // since memcpy copies only the characters.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    memcpy(req.ifr_name, name.c_str(), name.size());
    bool ok = ioctl(fd, SIOCGIFHWADDR, &req) == 0;
    close(fd);
    if (ok) memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return ok;
}

bool is_local_address(uint32_t address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    bool local = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return local;
}

} // namespace karvel_sim
