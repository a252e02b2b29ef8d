// The socket of a unit's exchanges: made non-blocking as it is created and
// handed to Asio as such, so that an exchange costs no call to set a mode.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace karvel::engine {

class UnitSocket : public boost::asio::ip::tcp::socket {
public:
    using boost::asio::ip::tcp::socket::socket;

    // A fresh non-blocking IPv4 TCP socket, taken in. Asio learns the
    // descriptor's state from us: non-blocking already (else it sets the
    // mode again at the first wait) and no duplicate (else it removes it
    // from its epoll set before the close, which does that by itself).
    // Asio keeps these bits in its own detail state, the one place that
    // tells it without a system call.
    void open_nonblocking(boost::system::error_code &ec) {
        namespace ops = boost::asio::detail::socket_ops;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
        assign(boost::asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        auto &state = impl_.get_implementation().state_;
        state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
    }
};

} // namespace karvel::engine
