#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "engine_units.h"
#include "frame.h"

namespace karveld::modbus {

namespace asio = boost::asio;
using asio::ip::tcp;
using Sessions = std::set<std::shared_ptr<Server::Session>>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

std::string peer_text(const tcp::socket &socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return "a client";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// The key of a line about a peer: its kind and the peer's address.
std::string peer_key(const char *kind, const tcp::socket &socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    return std::string("modbus ") + kind + " " + (ec ? "?" : peer.address().to_string());
}

// A peer whose host vanished without a FIN would keep its slot for ever:
// keepalive probes it after 30 s of silence, every 10 s, and gives up
// after 3; the user time-out bounds a reply left unacknowledged the same.
void keep_alive(tcp::socket &socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    int fd = socket.native_handle();
    int idle = 30, interval = 10, count = 3;
    unsigned user_timeout_ms = 60000;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 ? std::to_string(d.count()) + " ms" : std::to_string(d.count() / 1000) + " s";
}

} // namespace

struct Server::Session {
    explicit Session(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer deadline;                  // runs while a frame is begun but not complete
    Clock::time_point last_active = Clock::now(); // connected, last bytes in, or last reply out
    bool busy = false;                            // a request is with the map: not idle
    std::array<std::uint8_t, MAX_FRAME> frame{};
    std::size_t have = 0;     // bytes in frame: the current one, perhaps the next one's start
    std::uint64_t frames = 0; // frames complete so far: a bound fires only for the frame it was set for
};

namespace {

// How long a frame, once begun, may take to arrive whole; an idle
// connection may stay idle.
constexpr std::chrono::milliseconds FRAME_BOUND{5000};

asio::awaitable<void> serve(std::shared_ptr<Server::Session> session, std::shared_ptr<Map> map,
                            std::weak_ptr<Sessions> sessions, Log *log) {
    auto &socket = session->socket;
    auto &frame = session->frame;
    auto &have = session->have;
    bool timing = false;
    for (;;) {
        int body = have >= MBAP_SIZE ? body_size(frame.data()) : 0;
        if (body < 0) {
            if (log) {
                std::string line = "modbus: " + peer_text(socket) + " sent no Modbus TCP frame (protocol " +
                                   std::to_string(frame[2] << 8 | frame[3]) + ", length " +
                                   std::to_string(frame[4] << 8 | frame[5]) + "); disconnected";
                log->folded(Log::info, peer_key("no frame", socket), line);
            }
            break;
        }
        std::size_t size = MBAP_SIZE + static_cast<std::size_t>(body);
        if (have < size) {
            // Most frames come whole in one read; a part of one starts the bound.
            if (have > 0 && !timing) {
                timing = true;
                session->deadline.expires_after(FRAME_BOUND);
                session->deadline.async_wait([session, log, frames = session->frames](boost::system::error_code ec) {
                    if (ec || frames != session->frames || !session->socket.is_open()) return;
                    if (log)
                        log->folded(Log::info, peer_key("unfinished", session->socket),
                                    "modbus: " + peer_text(session->socket) + " left a frame unfinished; disconnected");
                    session->socket.close(ec);
                });
            }
            auto [read_error, got] =
                co_await socket.async_read_some(asio::buffer(frame.data() + have, MAX_FRAME - have), no_throw);
            if (read_error) break;
            session->last_active = Clock::now();
            have += got;
            continue;
        }
        session->frames++;
        if (timing) session->deadline.cancel();
        timing = false;
        session->busy = true;
        Frame reply = co_await map->async_handle(socket.get_executor(), frame.data(), size, asio::use_awaitable);
        session->busy = false;
        if (reply.empty() || !socket.is_open()) break;
        // What came after the frame is the next one's start.
        std::copy(frame.begin() + static_cast<std::ptrdiff_t>(size), frame.begin() + static_cast<std::ptrdiff_t>(have),
                  frame.begin());
        have -= size;
        auto [write_error, sent] = co_await asio::async_write(socket, asio::buffer(reply), no_throw);
        if (write_error) break;
        session->last_active = Clock::now();
    }
    boost::system::error_code ignored;
    session->deadline.cancel();
    socket.close(ignored);
    if (auto all = sessions.lock()) all->erase(session);
}

} // namespace

Server::Server(karvel::engine::Engine &engine, Log *log, Figures *figures)
    : engine_(engine), log_(log), map_(std::make_shared<Map>(std::make_unique<EngineUnits>(engine, figures))),
      retry_(engine.loop()), sweep_(engine.loop()), sessions_(std::make_shared<Sessions>()) {}

Server::~Server() { stop(); }

void Server::set_units(const std::map<int, std::string> &units) { map_->set_units(units); }

bool Server::start(const std::string &host, std::uint16_t port, std::string *error) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host, ec);
    std::string why = ec ? "not a numeric address" : listen_at({address, port});
    if (why.empty()) return true;
    if (error) *error = "modbus: cannot listen at " + host + ":" + std::to_string(port) + ": " + why;
    return false;
}

void Server::start_async(const std::string &host, std::uint16_t port, std::function<void(const std::string &)> done) {
    // An address needs no lookup, nor a place behind another one (Asio
    // runs a loop's lookups one at a time, the broker's among them).
    boost::system::error_code numeric;
    asio::ip::make_address(host, numeric);
    if (!numeric) {
        std::string why;
        start(host, port, &why);
        return boost::asio::post(engine_.loop(), life_.wrap([done, why] { done(why); }));
    }
    auto resolver = std::make_shared<tcp::resolver>(engine_.loop());
    resolver->async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        life_.wrap([this, resolver, host, port, done](const boost::system::error_code &ec,
                                                      const tcp::resolver::results_type &found) {
            std::string why = ec ? ec.message() : found.empty() ? "no address" : listen_at(*found.begin());
            done(why.empty() ? why : "modbus: cannot listen at " + host + ":" + std::to_string(port) + ": " + why);
        }));
}

// The new listener is bound before the old one goes: one that can't be
// bound leaves the server where it was.
std::string Server::listen_at(const tcp::endpoint &endpoint) {
    boost::system::error_code ec;
    auto next = std::make_unique<tcp::acceptor>(engine_.loop());
    if (!next->open(endpoint.protocol(), ec)) {
        next->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!next->bind(endpoint, ec)) next->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) return ec.message();
    stop();
    acceptor_ = std::move(next);
    if (log_) log_->inf("modbus: listening at " + endpoint.address().to_string() + ":" + std::to_string(port()));
    accept();
    sweep_idle();
    return "";
}

void Server::accept() {
    // A handler may come after the acceptor it was for was replaced or the
    // server gone: it then does nothing.
    tcp::acceptor *which = acceptor_.get();
    acceptor_->async_accept(life_.wrap([this, which](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || acceptor_.get() != which) return;
        if (ec) {
            // Out of descriptors, most likely: try again a little later
            // rather than spin.
            if (log_)
                log_->folded(Log::info, "modbus accept " + ec.message(), "modbus: accept failed: " + ec.message());
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait(life_.wrap([this, which](boost::system::error_code wait_error) {
                if (!wait_error && acceptor_.get() == which) accept();
            }));
            return;
        }
        // A full server makes room: a slot held by a silent client is worth
        // less than one for a client that has just come.
        bool full = sessions_->size() >= max_clients_;
        if (max_clients_ == 0 || !trim_to(max_clients_ - 1)) {
            if (log_ && !refused_said_)
                log_->inf("modbus: " + std::to_string(sessions_->size()) +
                          " clients connected, each waiting for a unit; turning more away");
            refused_said_ = true;
            socket.close(ec);
            return accept();
        }
        if (!full) full_said_ = refused_said_ = false;
        else if (!full_said_) {
            if (log_)
                log_->inf("modbus: " + std::to_string(max_clients_) +
                          " clients connected; each new one takes the place of the one idle longest");
            full_said_ = true;
        }
        socket.set_option(tcp::no_delay(true), ec);
        keep_alive(socket);
        auto session = std::make_shared<Session>(std::move(socket));
        sessions_->insert(session);
        asio::co_spawn(engine_.loop(), serve(session, map_, sessions_, log_), asio::detached);
        accept();
    }));
}

bool Server::close_longest_idle() {
    auto longest = std::min_element(sessions_->begin(), sessions_->end(), [](const auto &a, const auto &b) {
        // Those waiting for an answer come last: they are not idle.
        return std::pair(a->busy, a->last_active) < std::pair(b->busy, b->last_active);
    });
    if (longest == sessions_->end() || (*longest)->busy) return false;
    boost::system::error_code ignored;
    (*longest)->socket.close(ignored);
    sessions_->erase(longest);
    return true;
}

bool Server::trim_to(std::size_t count) {
    while (sessions_->size() > count)
        if (!close_longest_idle()) return false;
    return true;
}

void Server::set_max_clients(std::size_t count) {
    max_clients_ = count;
    trim_to(count);
}

void Server::set_idle_timeout(std::chrono::milliseconds timeout) {
    idle_timeout_ = std::max(timeout, std::chrono::milliseconds(0));
    sweep_idle();
}

void Server::sweep_idle() {
    sweep_.cancel();
    if (!acceptor_ || idle_timeout_.count() == 0) return;
    // A client that connects later is due no sooner than a sweep this far off.
    auto now = Clock::now();
    auto next = now + idle_timeout_;
    for (auto it = sessions_->begin(); it != sessions_->end();) {
        Session &s = **it;
        auto due = s.last_active + idle_timeout_;
        if (s.busy || due > now) {
            if (!s.busy) next = std::min(next, due);
            ++it;
            continue;
        }
        boost::system::error_code ignored;
        if (log_)
            log_->inf("modbus: " + peer_text(s.socket) + " idle for " + duration_text(idle_timeout_) +
                      "; disconnected");
        s.socket.close(ignored);
        it = sessions_->erase(it);
    }
    sweep_.expires_at(next);
    sweep_.async_wait(life_.wrap([this](boost::system::error_code ec) {
        if (!ec) sweep_idle();
    }));
}

void Server::stop() {
    boost::system::error_code ignored;
    retry_.cancel();
    sweep_.cancel();
    if (acceptor_) acceptor_->close(ignored);
    acceptor_.reset();
    for (const auto &session : *sessions_) session->socket.close(ignored);
    sessions_->clear();
}

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    return acceptor_ ? acceptor_->local_endpoint(ec).port() : 0;
}

} // namespace karveld::modbus
