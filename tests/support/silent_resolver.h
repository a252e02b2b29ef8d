// A name server on 127.0.0.1:53 that takes every query and never answers,
// for a resolv.conf that names it (Linux, in the test's own network).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvel_test {

class SilentResolver {
public:
    SilentResolver() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SilentResolver() {
        if (fd_ >= 0) close(fd_);
    }
    SilentResolver(const SilentResolver &) = delete;
    SilentResolver &operator=(const SilentResolver &) = delete;

    bool listening() const { return fd_ >= 0; }
    // True when a query has reached it since the last call.
    bool asked() {
        char query[512];
        return fd_ >= 0 && recv(fd_, query, sizeof query, MSG_DONTWAIT) > 0;
    }

private:
    int fd_ = -1;
};

} // namespace karvel_test
