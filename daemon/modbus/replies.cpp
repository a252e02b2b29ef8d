#include "replies.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "frame.h"

namespace karveld::modbus {

Mapping new_unit_mapping() {
    Mapping m(modbus_mapping_new(7, 7, 7, 114));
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

// Made here, not by libmodbus, which adds 0x80 to the function code in a
// byte: a request's code of 0x80 or more (0x81) came back as another
// function's (0x01), a reply that a master reads as that function's, broken.
// Such a request gets exception 0x01 on its own code, high bit and all,
// rather than a closed connection: a master sees a plain exception of its
// request at once, and the other requests it has on the connection go on.
Frame Replier::exception(const std::uint8_t *request, unsigned code) {
    // Transaction id, protocol 0, length 3, unit id; function, code.
    Frame reply{request[0], request[1], 0, 0, 0, 3, request[MBAP_SIZE - 1], 0, 0};
    reply[MBAP_SIZE] = static_cast<std::uint8_t>(request[MBAP_SIZE] | 0x80);
    reply[MBAP_SIZE + 1] = static_cast<std::uint8_t>(code);
    return reply;
}

Frame Replier::take(int sent) {
    Frame out(MAX_FRAME);
    ssize_t got = sent > 0 ? recv(pair_[1], out.data(), out.size(), 0) : -1;
    out.resize(got == sent ? static_cast<std::size_t>(got) : 0);
    return out;
}

} // namespace karveld::modbus
