// A plain HTTP/1.1 client for the web room's tests (Boost.Beast): a
// request on a connection of its own or on one kept open, and an event
// stream read event by event.
#pragma once

#include <chrono>
#include <map>
#include <string>

// GCC 12 under the sanitizers takes boost::optional's storage in Beast's
// response parser for uninitialized (a false positive, inlined here).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace web_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

struct Request {
    Request(std::string method_, std::string target_, std::map<std::string, std::string> headers_ = {},
            std::string body_ = "")
        : method(std::move(method_)), target(std::move(target_)), headers(std::move(headers_)), body(std::move(body_)) {
    }
    std::string method, target;
    std::map<std::string, std::string> headers;
    std::string body;
};

inline void connect(asio::ip::tcp::socket &socket, const std::string &host, int port) {
    socket.connect({asio::ip::make_address(host), static_cast<unsigned short>(port)});
}

inline std::string host_header(const std::string &host, int port) { return host + ":" + std::to_string(port); }

// One connection, from a source address of its own on loopback if given
// (127.0.0.2 …), that may carry requests one after another. Many of them
// share one io_context, which runs only while one of them asks.
class Client {
public:
    Client(asio::io_context &io, const std::string &host, int port, const std::string &from = "")
        : io_(io), stream_(io), host_(host), port_(port) {
        auto &socket = stream_.socket();
        socket.open(asio::ip::tcp::v4());
        if (!from.empty()) socket.bind({asio::ip::make_address(from), 0});
        connect(socket, host, port);
    }

    // Sends r and reads the whole answer within `within` (status 0 when
    // the connection ended or the time ran out first).
    Answer ask(const Request &r, bool keep_alive = true, std::chrono::seconds within = std::chrono::seconds(30)) {
        http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
        req.set(http::field::host, host_header(host_, port_));
        for (const auto &[k, v] : r.headers) req.set(k, v);
        req.body() = r.body;
        if (!r.body.empty() || r.method == "POST") req.prepare_payload();
        req.keep_alive(keep_alive);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        bool read = false;
        stream_.expires_after(within);
        http::async_write(stream_, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream_, buffer_, parser, [&](beast::error_code e, std::size_t) { read = !e; });
        });
        io_.restart();
        io_.run();
        Answer a;
        if (!read) return a;
        auto &res = parser.get();
        a.status = static_cast<int>(res.result_int());
        for (const auto &f : res) {
            std::string name(f.name_string());
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            a.headers[name] = std::string(f.value());
        }
        a.body = res.body();
        return a;
    }

private:
    asio::io_context &io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string host_;
    int port_;
};

// Sends r to host:port on a connection of its own and reads the whole
// answer (status 0 when the connection ended first); from: the local
// address to send from ("" for any).
inline Answer send(const std::string &host, int port, const Request &r, const std::string &from = "") {
    asio::io_context io;
    Client client(io, host, port, from);
    return client.ask(r, false);
}

// GET /api/events, read one event at a time.
class EventStream {
public:
    EventStream(const std::string &host, int port, const std::map<std::string, std::string> &headers = {})
        : socket_(io_) {
        connect(socket_, host, port);
        std::string req = "GET /api/events HTTP/1.1\r\nHost: " + host_header(host, port) + "\r\n";
        for (const auto &[k, v] : headers) req += k + ": " + v + "\r\n";
        req += "\r\n";
        asio::write(socket_, asio::buffer(req));
        head_ = read_block();
    }
    const std::string &head() const { return head_; }

    struct Event {
        std::string name, data;
    };
    // The next event (its name and data), or an empty name when the stream ended.
    Event next() {
        for (;;) {
            std::string block = read_block();
            if (block.empty()) return {};
            Event e;
            std::size_t at = 0;
            while (at < block.size()) {
                std::size_t end = block.find('\n', at);
                std::string line = block.substr(at, end - at);
                at = end == std::string::npos ? block.size() : end + 1;
                if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
                if (line.rfind("data: ", 0) == 0) e.data += line.substr(6);
            }
            if (!e.name.empty()) return e;
        }
    }

private:
    // Up to the next blank line ("\r\n\r\n" for the head, "\n\n" after it).
    std::string read_block() {
        const char *end_mark = head_.empty() ? "\r\n\r\n" : "\n\n";
        beast::error_code ec;
        std::size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), end_mark, ec);
        if (ec) return "";
        std::string block = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return block;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string buffer_;
    std::string head_;
};

} // namespace web_test

#pragma GCC diagnostic pop
