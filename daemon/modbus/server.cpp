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

#include <array>
#include <chrono>

#include "frame.h"

namespace karveld::modbus {

namespace asio = boost::asio;
using asio::ip::tcp;
using Sessions = std::set<std::shared_ptr<Server::Session>>;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

std::string peer_text(const tcp::socket &socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return "a client";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// The map's answer to one request as an awaitable; posted, so the
// coroutine resumes from the loop even when the map answers at once.
template <class Token> auto async_answer(Map &map, const std::uint8_t *frame, std::size_t size, Token &&token) {
    return asio::async_initiate<Token, void(Frame)>(
        [&map, frame, size](auto handler) {
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            map.handle(frame, size, [held](Frame reply) {
                auto executor = asio::get_associated_executor(*held);
                asio::post(executor, [held, reply = std::move(reply)]() mutable { (*held)(std::move(reply)); });
            });
        },
        token);
}

} // namespace

struct Server::Session {
    explicit Session(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer deadline; // runs while a frame is begun but not complete
    std::array<std::uint8_t, MAX_FRAME> frame{};
    std::size_t have = 0;     // bytes in frame: the current one, perhaps the next one's start
    std::uint64_t frames = 0; // frames complete so far: a bound fires only for the frame it was set for
};

namespace {

// How long a frame, once begun, may take to arrive whole; an idle
// connection may stay idle.
constexpr std::chrono::milliseconds FRAME_BOUND{5000};

asio::awaitable<void> serve(std::shared_ptr<Server::Session> session, std::shared_ptr<Map> map,
                            std::weak_ptr<Sessions> sessions, Server::LogLine log) {
    auto &socket = session->socket;
    auto &frame = session->frame;
    auto &have = session->have;
    bool timing = false;
    for (;;) {
        int body = have >= MBAP_SIZE ? body_size(frame.data()) : 0;
        if (body < 0) {
            if (log)
                log("modbus: " + peer_text(socket) + " sent no Modbus TCP frame (protocol " +
                    std::to_string(frame[2] << 8 | frame[3]) + ", length " + std::to_string(frame[4] << 8 | frame[5]) +
                    "); disconnected");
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
                    if (log) log("modbus: " + peer_text(session->socket) + " left a frame unfinished; disconnected");
                    session->socket.close(ec);
                });
            }
            auto [read_error, got] =
                co_await socket.async_read_some(asio::buffer(frame.data() + have, MAX_FRAME - have), no_throw);
            if (read_error) break;
            have += got;
            continue;
        }
        session->frames++;
        if (timing) session->deadline.cancel();
        timing = false;
        Frame reply = co_await async_answer(*map, frame.data(), size, asio::use_awaitable);
        if (reply.empty() || !socket.is_open()) break;
        // What came after the frame is the next one's start.
        std::copy(frame.begin() + static_cast<std::ptrdiff_t>(size), frame.begin() + static_cast<std::ptrdiff_t>(have),
                  frame.begin());
        have -= size;
        auto [write_error, sent] = co_await asio::async_write(socket, asio::buffer(reply), no_throw);
        if (write_error) break;
    }
    boost::system::error_code ignored;
    session->deadline.cancel();
    socket.close(ignored);
    if (auto all = sessions.lock()) all->erase(session);
}

} // namespace

Server::Server(karvel::engine::Engine &engine, LogLine log, Figures *figures)
    : engine_(engine), log_(std::move(log)), map_(std::make_shared<Map>(engine, figures)), retry_(engine.loop()),
      sessions_(std::make_shared<Sessions>()) {}

Server::~Server() { stop(); }

void Server::set_units(const std::map<int, std::string> &units) { map_->set_units(units); }

bool Server::start(const std::string &host, std::uint16_t port, std::string *error) {
    boost::system::error_code ec;
    tcp::resolver resolver(engine_.loop());
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    std::string why = ec ? ec.message() : found.empty() ? "no address" : listen_at(*found.begin());
    if (why.empty()) return true;
    if (error) *error = "modbus: cannot listen at " + host + ":" + std::to_string(port) + ": " + why;
    return false;
}

void Server::start_async(const std::string &host, std::uint16_t port, std::function<void(const std::string &)> done) {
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
    if (log_) log_("modbus: listening at " + endpoint.address().to_string() + ":" + std::to_string(port()));
    accept();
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
            if (log_) log_("modbus: accept failed: " + ec.message());
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait(life_.wrap([this, which](boost::system::error_code wait_error) {
                if (!wait_error && acceptor_.get() == which) accept();
            }));
            return;
        }
        if (sessions_->size() >= MAX_CLIENTS) {
            if (log_ && !full_said_)
                log_("modbus: " + std::to_string(MAX_CLIENTS) + " clients connected; turning more away");
            full_said_ = true;
            socket.close(ec);
            return accept();
        }
        full_said_ = false;
        socket.set_option(tcp::no_delay(true), ec);
        auto session = std::make_shared<Session>(std::move(socket));
        sessions_->insert(session);
        asio::co_spawn(engine_.loop(), serve(session, map_, sessions_, log_), asio::detached);
        accept();
    }));
}

void Server::stop() {
    boost::system::error_code ignored;
    retry_.cancel();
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
