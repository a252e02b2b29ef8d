// TCP 9999 and TCP 1: the setup dialogue, the probe, and taking an address.
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"
#include "unit_impl.h"

namespace karvel_sim {

void Unit::Impl::serve_setup(int fd) { close(fd); }
void Unit::Impl::serve_probe(int fd) { close(fd); }
void Unit::Impl::handle_frame() {
    uint8_t buf[2048];
    while (recv(packet_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}
void Unit::Impl::apply_address(uint32_t) {}
void Unit::Impl::drop_adopted() {}

} // namespace karvel_sim
