#include "replies.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "frame.h"

namespace karveld::modbus {

Mapping new_unit_mapping() {
    Mapping m(modbus_mapping_new(7, 7, 7, 4));
    if (!m) throw std::runtime_error("modbus_mapping_new failed");
    return m;
}

Replier::Replier() {
    // Datagram-like pairs keep each reply whole in one receive.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair_) != 0)
        throw std::runtime_error("socketpair failed");
    // The context only carries the TCP framing; it never connects.
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    if (!ctx_ || modbus_set_socket(ctx_, pair_[0]) != 0) {
        release();
        throw std::runtime_error("modbus_new_tcp failed");
    }
    // libmodbus pauses for the response time-out before some exceptions;
    // the frame checks answer those cases first, and the pause is the
    // shortest it takes in case one gets through.
    modbus_set_response_timeout(ctx_, 0, 1);
}

Replier::~Replier() { release(); }

void Replier::release() {
    if (ctx_) modbus_free(ctx_);
    ctx_ = nullptr;
    for (int &fd : pair_)
        if (fd >= 0) close(fd), fd = -1;
}

Frame Replier::reply(const std::uint8_t *request, std::size_t size, modbus_mapping_t *mapping) {
    return take(modbus_reply(ctx_, request, static_cast<int>(size), mapping));
}

Frame Replier::exception(const std::uint8_t *request, unsigned code) {
    return take(modbus_reply_exception(ctx_, request, code));
}

Frame Replier::take(int sent) {
    Frame out(MAX_FRAME);
    ssize_t got = sent > 0 ? recv(pair_[1], out.data(), out.size(), 0) : -1;
    out.resize(got == sent ? static_cast<std::size_t>(got) : 0);
    return out;
}

} // namespace karveld::modbus
