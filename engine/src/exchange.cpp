// One exchange with a unit: a bounded connect, the records in one send,
// the replies until complete, close; each socket error mapped to the
// library's code, and an overall deadline against a trickling unit. The
// steps are plain calls between the waits the unit's coroutine makes, and
// a wait is bounded by the unit's own timer, so that a steady exchange
// makes the fewest system calls Asio allows and allocates nothing.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/bind_allocator.hpp>

#include "core.hpp"
#include "core/connect_code.h"
#include "karvel.h"

namespace karvel::engine {

namespace {

constexpr auto never = Clock::time_point::max();

ExchangeStep wait_for(tcp::socket::wait_type wait) { return ExchangeStep{true, wait, 0}; }
ExchangeStep done(int code) { return ExchangeStep{false, tcp::socket::wait_read, code}; }

// A wait again under the bound in force, unless that bound has passed
// (the socket's readiness came as the timer fired, and gave nothing).
ExchangeStep again(const Unit &u, tcp::socket::wait_type wait) { return u.fired != 0 ? done(u.fired) : wait_for(wait); }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Arms the unit's timer at its bound. The timer then runs behind the bound
// lazily: a bound only ever moves later, so a step or an exchange just
// writes its own, and the timer, when it fires before it, arms itself
// again; once no wait is under way it lapses. Each wait thus costs no
// timer operation of its own, and a steady poll next to none.
void arm(Unit &u) {
    const std::uint64_t arms = ++u.timer_arms;
    u.timer_armed = true;
    u.timer.expires_at(u.bound);
    auto fired = [weak = u.weak_from_this(), arms](const boost::system::error_code &ec) {
        auto unit = weak.lock();
        if (!unit || arms != unit->timer_arms) return; // gone, or superseded
        unit->timer_armed = false;
        if (ec || unit->bound == never) return;
        if (Clock::now() < unit->bound) return arm(*unit);
        // The bound passed: its code for the wait, which ends aborted.
        unit->fired = unit->bound_code;
        unit->bound = never;
        boost::system::error_code ignored;
        unit->socket.cancel(ignored);
    };
    u.timer.async_wait(asio::bind_allocator(SlotAllocator<void>(u.timer_slot), std::move(fired)));
}

// The bound of the wait that starts now: the wait per step, or the
// exchange's deadline when that comes first (ENGINE_EXCHANGE_DEADLINE).
void bound_wait(Unit &u, milliseconds wait, int timeout_code) {
    const auto step = Clock::now() + wait;
    const bool by_deadline = u.deadline <= step;
    u.bound = by_deadline ? u.deadline : step;
    u.bound_code = by_deadline ? int{ENGINE_EXCHANGE_DEADLINE} : timeout_code;
    u.fired = 0;
    if (!u.timer_armed || u.timer.expiry() > u.bound) arm(u);
}

// Sends what is left of the records. A fresh connection's send buffer
// takes them whole, so this is one send; only what it leaves waits,
// bounded, for room. A connect that failed fails this send with its own
// error, which is the library's code for it as well (ERR_SENDERR).
ExchangeStep send_records(Unit &u, milliseconds wait) {
    const auto rest = static_cast<std::size_t>(u.length - u.sent);
    const ssize_t n = ::send(u.socket.native_handle(), u.records + u.sent, rest, MSG_NOSIGNAL);
    if (n < 0 && !would_block(errno)) return done(ERR_SENDERR);
    if (n > 0) u.sent += static_cast<int>(n);
    if (u.sent < u.length) {
        if (u.phase == ExchangePhase::sending) return again(u, tcp::socket::wait_write);
        u.phase = ExchangePhase::sending;
        bound_wait(u, wait, ERR_SENDERR);
        return wait_for(tcp::socket::wait_write);
    }
    u.phase = ExchangePhase::reading;
    bound_wait(u, wait, ERR_TIMEOUT_ONREAD);
    return wait_for(tcp::socket::wait_read);
}

// Takes in what the unit has sent, once the socket says there is some.
ExchangeStep read_replies(Unit &u, milliseconds wait) {
    const auto room = static_cast<std::size_t>(PIN_REPLY_BUFFER_SIZE - u.received);
    const ssize_t n = ::recv(u.socket.native_handle(), u.replies + u.received, room, 0);
    if (n < 0) return would_block(errno) ? again(u, tcp::socket::wait_read) : done(ERR_RECVFAIL);
    // The peer's close before the whole reply is no read event.
    if (n == 0) return done(ERR_UNEXPECTEDEVENT_ONREAD);
    u.received += static_cast<int>(n);
    if (u.received == u.expect) return done(0);
    if (u.received > u.expect) return done(ERR_UNEXPECTEDEVENT_ONREAD);
    bound_wait(u, wait, ERR_TIMEOUT_ONREAD);
    return wait_for(tcp::socket::wait_read);
}

} // namespace

// Connect, and the records once connected: the exchange's first step.
ExchangeStep Core::open_exchange(Unit &u, int length, int expect) {
    u.length = length;
    u.expect = expect;
    u.sent = 0;
    u.received = 0;
    u.deadline = Clock::now() + options.exchange_deadline;
    u.phase = ExchangePhase::connecting;
    boost::system::error_code ec;
    u.socket.open_nonblocking(ec);
    if (ec) return done(ERR_SOCKET);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(u.config.port);
    sa.sin_addr.s_addr = u.address;
    if (::connect(u.socket.native_handle(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0)
        return send_records(u, options.wait);
    // The library's code: a refusal ends as its send's, anything else
    // refused at once as the failed connect's.
    if (int code = Net_Connect_Code(errno); code != 0) return done(code);
    bound_wait(u, options.wait, ERR_TIMEOUT_ONCONNECTION);
    return wait_for(tcp::socket::wait_write);
}

// The step after a wait that ended with `ec`.
ExchangeStep Core::continue_exchange(Unit &u, const boost::system::error_code &ec) {
    if (u.removed || stopped) return done(ENGINE_STOPPED);
    if (ec == asio::error::operation_aborted && u.fired != 0) return done(u.fired);
    switch (u.phase) {
    case ExchangePhase::connecting:
        if (ec) return done(ERR_UNEXPECTEDEVENT_ONCONNECTION);
        return send_records(u, options.wait);
    case ExchangePhase::sending:
        if (ec) return done(ERR_SENDERR);
        return send_records(u, options.wait);
    case ExchangePhase::reading:
        if (ec) return done(ERR_RECVFAIL);
        return read_replies(u, options.wait);
    }
    return done(ERR_UNEXPECTEDEVENT_ONREAD);
}

// The exchange's end: the socket closed (its close takes it out of the
// epoll set), and no bound left for the timer to keep.
void Core::close_exchange(Unit &u) {
    u.bound = never;
    u.fired = 0;
    boost::system::error_code ignored;
    if (u.socket.is_open()) u.socket.close(ignored);
}

} // namespace karvel::engine
