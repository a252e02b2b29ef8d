// A minimal TCP client for the simulator's tests: connect, send, collect.
#ifndef KARVEL_TESTS_SIM_RAW_CLIENT_H
#define KARVEL_TESTS_SIM_RAW_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

struct RawClient {
    int fd = -1;
    int error = 0; // errno of a failed connect

    RawClient(const std::string &ip, int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
            error = errno;
            close(fd);
            fd = -1;
        }
    }
    ~RawClient() { finish(); }
    bool ok() const { return fd >= 0; }
    void finish() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool send_bytes(const std::vector<uint8_t> &b) {
        return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
    }
    bool send_text(const std::string &t) { return send(fd, t.data(), t.size(), MSG_NOSIGNAL) == (ssize_t)t.size(); }
    // One receive, waiting at most ms; empty on time-out or end.
    std::vector<uint8_t> read_once(int ms, bool *ended = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (ended) *ended = false;
        if (poll(&p, 1, ms) <= 0) return {};
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (ended) *ended = true;
            return {};
        }
        return std::vector<uint8_t>(buf, buf + n);
    }
    // Receives until want bytes have come, the peer ended, or ms passed
    // without data.
    std::vector<uint8_t> read_until(size_t want, int ms = 3000, bool *ended = nullptr) {
        std::vector<uint8_t> all;
        bool end = false;
        while (all.size() < want) {
            std::vector<uint8_t> got = read_once(ms, &end);
            if (got.empty()) break;
            all.insert(all.end(), got.begin(), got.end());
        }
        if (ended) *ended = end;
        return all;
    }
};

#endif
