// A plain HTTP/1.1 client for the web room's tests (Boost.Beast, blocking):
// one request per connection, and an event stream read event by event.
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

// Sends r to host:port and reads the whole answer (status 0 when the
// connection ended first).
inline Answer send(const std::string &host, int port, const Request &r) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    connect(socket, host, port);
    http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
    req.set(http::field::host, host_header(host, port));
    for (const auto &[k, v] : r.headers) req.set(k, v);
    req.body() = r.body;
    if (!r.body.empty() || r.method == "POST") req.prepare_payload();
    req.keep_alive(false);
    beast::error_code ec;
    http::write(socket, req, ec);
    Answer a;
    if (ec) return a;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) return a;
    auto &res = parser.get();
    a.status = static_cast<int>(res.result_int());
    for (const auto &f : res) {
        std::string name(f.name_string());
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.headers[name] = std::string(f.value());
    }
    a.body = res.body();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    return a;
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
