// One client connection: requests read with their size limits and answered
// in order (keep-alive), or, after GET /api/events, an event stream that
// only writes.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "hub.h"
#include "routes.h"

namespace karveld::web {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // peer: the address the hub counts this connection by (peer.h).
    Connection(std::shared_ptr<Server::Hub> hub, boost::asio::ip::tcp::socket socket, std::string peer);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    void start() { read(); }
    void close();

    // Event streams: queue one message; a stream too far behind is dropped.
    void push(const std::shared_ptr<const std::string> &message);
    bool streaming() const { return streaming_; }

private:
    void read();
    void on_read(boost::beast::error_code ec);
    void handle(Request &req);
    // True when a token from this address is refused for now: 429 sent.
    bool throttled(const Request &req);
    // A request whose handling threw: a 500 and a log line.
    void fail(const std::string &what);
    void send(Response res);
    void send_error(const Request &req, http::status status, const std::string &reason);
    void send_json(const Request &req, http::status status, const std::string &body);
    void start_stream(const Request &req, Role role);
    void write_next();
    void watch_close();

    // Does what a route's answer asks (routes.hpp) and sends it.
    void answer(Request &req, const Caller &caller);
    void run(const Request &req, const ChannelRun &run);
    void run(const Request &req, const HistoryRun &run);
    void login(Request &req);

    std::shared_ptr<Server::Hub> hub_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_;     // address:port, for the log
    std::string peer_key_; // what the hub's bounds count
    bool streaming_ = false, writing_ = false, closed_ = false;
    bool answering_ = false; // this request's answer is sent or on its way
    std::deque<std::shared_ptr<const std::string>> queue_;
    char sink_[64];
};

} // namespace karveld::web
