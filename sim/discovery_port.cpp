// UDP 30718: the discovery answer, with its faults.
#include <netinet/in.h>
#include <sys/socket.h>

#include "net.h"
#include "unit_impl.h"

namespace karvel_sim {

void Unit::Impl::serve_discovery(int fd) {
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, (sockaddr *)&from, &len);
    if (n < 0) return;
    (void)buf;
}

} // namespace karvel_sim
