// What every connection of the web room shares: the engine and history it
// serves, who may do what, the open event streams and the counters behind
// /metrics. Held by each connection, so that it outlives their handlers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/log.h"
#include "auth.h"
#include "throttle.h"
#include "server.h"

namespace karveld::web {

class Connection;

// Limits of what a client may send.
constexpr std::uint32_t HEADER_LIMIT = 8 * 1024;
constexpr std::uint64_t BODY_LIMIT = 16 * 1024;
constexpr std::size_t TARGET_LIMIT = 2048;
// Events a slow stream may have queued before it is dropped (it then
// reconnects and starts again from a snapshot).
constexpr std::size_t STREAM_QUEUE_LIMIT = 512;
constexpr std::chrono::seconds PING_PERIOD{5};
constexpr std::chrono::seconds READ_TIMEOUT{30};

// Upper bounds of the command duration histogram, in seconds.
constexpr std::array<double, 10> DURATION_BUCKETS{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0, 5.0};

struct Histogram {
    std::array<std::uint64_t, DURATION_BUCKETS.size()> buckets{};
    std::uint64_t count = 0;
    double sum = 0;
    void observe(double seconds);
};

struct Server::Hub : std::enable_shared_from_this<Server::Hub> {
    Hub(boost::asio::io_context &loop_, engine::Engine &engine_, history::Store *history_, Options options_,
        Access access_);

    void start(const boost::asio::ip::tcp::endpoint &at);
    void stop();
    void log(Log::Level level, const std::string &line) const;
    // A line that `peer` ("address:port") can repeat, folded by kind and address.
    void log_from(Log::Level level, const char *kind, const std::string &peer, const std::string &line) const;

    // Event streams: each new one gets the snapshot, then every event.
    void add_stream(const std::shared_ptr<Connection> &c);
    void broadcast(const std::shared_ptr<const std::string> &message);
    std::string snapshot_message(Role role) const;

    std::string metrics() const;
    const Layout *layout(const std::string &unit) const; // null: none known

    // The bounds of open connections: a connection holds its slot from
    // its acceptance until it is closed.
    void release(const std::string &peer);

    // A wrong token from peer (its address, counted by `key`): logged once
    // per address and window, and once when its block begins.
    void login_failed(const std::string &key, const std::string &peer, const char *what);

    boost::asio::io_context &loop;
    engine::Engine &engine;
    history::Store *history;
    Options options;
    Access access;
    LoginThrottle throttle;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer ping, accept_retry;
    std::unique_ptr<engine::Subscription> subscription;
    std::list<std::weak_ptr<Connection>> connections, streams;
    bool stopped = false;

    std::map<std::string, std::uint64_t> commands; // by result name
    std::map<std::string, std::uint64_t> lost;     // units gone offline, by the code that made it so
    Histogram command_duration;
    std::uint64_t requests = 0, refused = 0, streams_dropped = 0, connections_refused = 0;

    struct Peer {
        std::size_t open = 0;
        bool said = false; // its refusal logged in this episode
    };
    std::size_t open_connections = 0;
    std::map<std::string, Peer, std::less<>> peers;
    bool full_said = false, accept_failing = false;

private:
    void accept();
    void admit(boost::asio::ip::tcp::socket socket);
    void arm_ping();
};

} // namespace karveld::web
