#include <stdexcept>

#include <boost/asio/ip/v6_only.hpp>

#include "history/store.h"
#include "config/config.h"
#include "shared/state_json.h"
#include "connection.h"
#include "json.h"
#include "peer.h"

namespace karveld::web {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Access make_access(const Options &o) {
    if (!o.token.empty() && same_secret(o.token, o.readonly_token))
        throw std::runtime_error("web: token_file and readonly_token_file hold the same token");
    return Access(o.token, o.readonly_token, o.memory);
}

} // namespace

void Histogram::observe(double seconds) {
    for (std::size_t i = 0; i < DURATION_BUCKETS.size(); ++i)
        if (seconds <= DURATION_BUCKETS[i]) ++buckets[i];
    ++count;
    sum += seconds;
}

Server::Hub::Hub(asio::io_context &loop_, engine::Engine &engine_, history::Store *history_, Options options_,
                 Access access_)
    : loop(loop_), engine(engine_), history(history_), options(std::move(options_)), access(std::move(access_)),
      acceptor(loop_), ping(loop_), accept_retry(loop_) {}

void Server::Hub::log(Log::Level level, const std::string &line) const {
    if (options.log) options.log->write(level, line);
}

void Server::Hub::log_from(Log::Level level, const char *kind, const std::string &peer, const std::string &line) const {
    if (options.log)
        options.log->folded(level, std::string("web ") + kind + " " + peer.substr(0, peer.rfind(':')), line);
}

void Server::Hub::start(const tcp::endpoint &at) {
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(at);
    acceptor.listen(asio::socket_base::max_listen_connections);
    std::weak_ptr<Hub> weak = shared_from_this();
    subscription = engine.subscribe([](const std::vector<engine::UnitState> &) {},
                                    [weak](const engine::Event &e) {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        if (e.kind == engine::EventKind::availability_changed && !e.online)
                                            ++self->lost[engine::code_name(e.code)];
                                        std::string body = dump(event_json(e, self->layout(e.unit)));
                                        self->broadcast(
                                            std::make_shared<const std::string>("event: unit\ndata: " + body + "\n\n"));
                                    });
    accept();
    arm_ping();
}

void Server::Hub::stop() {
    stopped = true;
    subscription.reset();
    boost::system::error_code ec;
    acceptor.close(ec);
    ping.cancel();
    accept_retry.cancel();
    for (auto &w : connections)
        if (auto c = w.lock()) c->close();
    connections.clear();
    streams.clear();
}

void Server::Hub::accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (self->stopped || ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, most likely: try again a little later
            // rather than spin, and say so once until it works again.
            if (!self->accept_failing)
                self->log(Log::warning, "web: accept failed: " + ec.message() + "; trying every 100 ms");
            self->accept_failing = true;
            self->accept_retry.expires_after(std::chrono::milliseconds(100));
            self->accept_retry.async_wait([weak = self->weak_from_this()](boost::system::error_code wait_error) {
                auto again = weak.lock();
                if (!wait_error && again && !again->stopped) again->accept();
            });
            return;
        }
        if (self->accept_failing) self->log(Log::info, "web: accepting connections again");
        self->accept_failing = false;
        self->admit(std::move(socket));
        self->accept();
    });
}

// A connection beyond a bound is closed at once, before it costs more
// than its descriptor; each bound's refusals are logged once per episode.
void Server::Hub::admit(tcp::socket socket) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return; // gone already
    std::string key = peer_key(remote.address());
    if (open_connections >= options.max_connections) {
        ++connections_refused;
        if (!full_said)
            log(Log::warning,
                "web: " + std::to_string(open_connections) + " connections open; closing new ones at once");
        full_said = true;
        return;
    }
    full_said = false;
    auto found = peers.find(key);
    if (found != peers.end() && found->second.open >= options.max_connections_per_peer) {
        ++connections_refused;
        if (!found->second.said)
            log(Log::warning, "web: " + std::to_string(found->second.open) + " connections open from " + key +
                                  "; closing its new ones at once");
        found->second.said = true;
        return;
    }
    Peer &peer = found != peers.end() ? found->second : peers[key];
    peer.said = false;
    ++peer.open;
    ++open_connections;
    auto c = std::make_shared<Connection>(shared_from_this(), std::move(socket), std::move(key));
    connections.remove_if([](const std::weak_ptr<Connection> &w) { return w.expired(); });
    connections.push_back(c);
    c->start();
}

void Server::Hub::login_failed(const std::string &key, const std::string &peer, const char *what) {
    ++refused;
    auto failure = throttle.failed(key, LoginThrottle::Clock::now());
    if (failure.first_in_window) log(Log::warning, std::string("web: refused ") + what + " from " + peer);
    if (failure.block.count() > 0)
        log(Log::warning, "web: " + std::to_string(LoginThrottle::FAILURES) + " wrong tokens from " + key +
                              " within a minute; refusing its logins for " + std::to_string(failure.block.count()) +
                              " s");
}

void Server::Hub::release(const std::string &peer) {
    --open_connections;
    auto it = peers.find(peer);
    if (it != peers.end() && --it->second.open == 0) peers.erase(it);
}

void Server::Hub::arm_ping() {
    ping.expires_after(PING_PERIOD);
    ping.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped) return;
        if (!self->streams.empty()) {
            // With each unit's last good exchange, which polls move on without an event.
            nlohmann::json seen = nlohmann::json::object();
            for (const auto &u : self->engine.snapshot()) {
                nlohmann::json t = nullptr;
                if (u.known) t = karveld::iso8601_utc(u.last_seen);
                seen[u.id] = {{"last_seen", t}, {"rtt_us", u.rtt.count()}};
            }
            nlohmann::json body{{"time", karveld::iso8601_utc(std::chrono::system_clock::now())}, {"seen", seen}};
            self->broadcast(std::make_shared<const std::string>("event: ping\ndata: " + dump(body) + "\n\n"));
        }
        self->arm_ping();
    });
}

void Server::Hub::add_stream(const std::shared_ptr<Connection> &c) {
    streams.remove_if([](const std::weak_ptr<Connection> &w) { return w.expired(); });
    streams.push_back(c);
}

void Server::Hub::broadcast(const std::shared_ptr<const std::string> &message) {
    for (auto it = streams.begin(); it != streams.end();) {
        if (auto c = it->lock()) {
            c->push(message);
            ++it;
        } else {
            it = streams.erase(it);
        }
    }
}

std::string Server::Hub::snapshot_message(Role role) const {
    nlohmann::json units = nlohmann::json::array();
    for (const auto &u : engine.snapshot()) units.push_back(unit_json(u, layout(u.id)));
    nlohmann::json body{{"role", role_name(role)}, {"units", units}, {"login", !access.open()}};
    return "retry: 1000\nevent: snapshot\ndata: " + dump(body) + "\n\n";
}

Server::Server(asio::io_context &loop, engine::Engine &engine, history::Store *history, Options options) {
    std::string address;
    std::uint16_t port = 0;
    if (!karveld::parse_listen(options.listen, karveld::ListenForm::numeric, address, port))
        throw std::runtime_error("web: listen must be ADDRESS:PORT with a numeric address, not " + options.listen);
    const tcp::endpoint at{asio::ip::make_address(address), port};
    Access access = make_access(options);
    if (std::string why = karveld::web_listen_refusal(options.listen, !access.open()); !why.empty())
        throw std::runtime_error("web: " + why);
    hub_ = std::make_shared<Hub>(loop, engine, history, std::move(options), std::move(access));
    try {
        hub_->start(at);
    } catch (const boost::system::system_error &e) {
        hub_->stop();
        throw std::runtime_error("web: cannot listen at " + hub_->options.listen + ": " + e.code().message());
    }
    auto bound = local_endpoint();
    hub_->log(Log::info,
              "web: listening at http://" +
                  (bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string()) +
                  ":" + std::to_string(bound.port()) + "/");
}

Server::~Server() { hub_->stop(); }

void Server::set_limits(std::size_t max_connections, std::size_t max_connections_per_peer) {
    hub_->options.max_connections = max_connections;
    hub_->options.max_connections_per_peer = max_connections_per_peer;
}

void Server::set_layouts(Layouts layouts) { hub_->options.layouts = std::move(layouts); }

const Layout *Server::Hub::layout(const std::string &unit) const {
    auto it = options.layouts.find(unit);
    return it == options.layouts.end() ? nullptr : &it->second;
}

tcp::endpoint Server::local_endpoint() const {
    boost::system::error_code ec;
    return hub_->acceptor.local_endpoint(ec);
}

} // namespace karveld::web
