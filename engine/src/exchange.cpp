// One exchange with a unit: a bounded connect, the records in one send,
// the replies until complete, close; each socket error mapped to the
// library's code, and an overall deadline against a trickling unit.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "core.hpp"
#include "core/connect_code.h"
#include "karvel.h"

namespace karvel::engine {

using namespace asio::experimental::awaitable_operators;

// Waits for op, bounded by the wait per step and the exchange's
// deadline: 0, or `timeout_code` / ENGINE_EXCHANGE_DEADLINE.
template <typename Op>
awaitable<int> Core::bounded(Unit &u, Op op, Clock::time_point deadline, int timeout_code,
                             boost::system::error_code *ec, std::size_t *n) {
    const auto step = Clock::now() + options.wait;
    const bool by_deadline = deadline <= step;
    u.timer.expires_at(by_deadline ? deadline : step);
    auto r = co_await (std::move(op) || u.timer.async_wait(as_tuple_awaitable));
    if (r.index() == 1) co_return by_deadline ? ENGINE_EXCHANGE_DEADLINE : timeout_code;
    auto &result = std::get<0>(r);
    *ec = std::get<0>(result);
    if constexpr (std::tuple_size_v < std::decay_t < decltype(result) >>> 1) *n = std::get<1>(result);
    co_return 0;
}

// Connect, the records in one send, the replies until `expect` bytes
// have come, close: the library's own exchange and its codes.
awaitable<int> Core::exchange(Unit &u, int length, int expect) {
    int code = co_await exchange_steps(u, length, expect, Clock::now() + options.exchange_deadline);
    boost::system::error_code ignored;
    if (u.socket.is_open()) {
        u.socket.shutdown(tcp::socket::shutdown_both, ignored);
        u.socket.close(ignored);
    }
    co_return code;
}

awaitable<int> Core::exchange_steps(Unit &u, int length, int expect, Clock::time_point deadline) {
    boost::system::error_code ec;
    std::size_t n = 0;
    u.socket.open(tcp::v4(), ec);
    if (ec) co_return ERR_SOCKET;
    u.socket.non_blocking(true, ec);
    if (ec) co_return ERR_SOCKET;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(u.config.port);
    sa.sin_addr.s_addr = u.address;
    if (::connect(u.socket.native_handle(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        // The library's code: a refusal ends as its send's, anything else
        // refused at once as the failed connect's.
        if (int code = Net_Connect_Code(errno); code != 0) co_return code;
        int code = co_await bounded(u, u.socket.async_wait(tcp::socket::wait_write, as_tuple_awaitable), deadline,
                                    ERR_TIMEOUT_ONCONNECTION, &ec, &n);
        if (code != 0) co_return code;
        if (ec) co_return u.removed || stopped ? int{ENGINE_STOPPED} : int{ERR_UNEXPECTEDEVENT_ONCONNECTION};
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(u.socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            co_return ERR_SENDERR;
    }
    // A fresh connection's send buffer takes the records whole, so they go
    // in one send; only what it leaves waits, bounded, for room.
    const auto bytes = static_cast<std::size_t>(length);
    std::size_t sent = u.socket.send(asio::buffer(u.records, bytes), 0, ec);
    if (ec == asio::error::would_block) {
        ec = {};
        sent = 0;
    }
    if (ec) co_return ERR_SENDERR;
    int code = 0;
    if (sent < bytes) {
        auto rest = asio::buffer(u.records + sent, bytes - sent);
        code =
            co_await bounded(u, asio::async_write(u.socket, rest, as_tuple_awaitable), deadline, ERR_SENDERR, &ec, &n);
        if (code != 0) co_return code;
        if (ec) co_return ERR_SENDERR;
    }
    int received = 0;
    for (;;) {
        auto room = asio::buffer(u.replies + received, static_cast<std::size_t>(PIN_REPLY_BUFFER_SIZE - received));
        code = co_await bounded(u, u.socket.async_read_some(room, as_tuple_awaitable), deadline, ERR_TIMEOUT_ONREAD,
                                &ec, &n);
        if (code != 0) co_return code;
        // The peer's close before the whole reply is no read event.
        if (ec == asio::error::eof) co_return ERR_UNEXPECTEDEVENT_ONREAD;
        if (ec) co_return ERR_RECVFAIL;
        received += static_cast<int>(n);
        if (received == expect) co_return 0;
        if (received > expect) co_return ERR_UNEXPECTEDEVENT_ONREAD;
    }
}

} // namespace karvel::engine
