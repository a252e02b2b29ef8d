#include "connection.h"

#include <boost/asio/write.hpp>

#include "shared/figures.h"
#include "json.h"

namespace karveld::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

Connection::Connection(std::shared_ptr<Server::Hub> hub, asio::ip::tcp::socket socket, std::string peer)
    : hub_(std::move(hub)), stream_(std::move(socket)), peer_key_(std::move(peer)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    hub_->release(peer_key_);
    beast::error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
}

void Connection::read() {
    if (closed_ || hub_->stopped) return;
    answering_ = false;
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    parser_->body_limit(BODY_LIMIT);
    stream_.expires_after(READ_TIMEOUT);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void Connection::on_read(beast::error_code ec) {
    if (closed_ || hub_->stopped) return;
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
        close();
        return;
    }
    if (ec) {
        // The request can't be read to its end: answer why, then close.
        Request empty;
        empty.keep_alive(false);
        http::status status = http::status::bad_request;
        if (ec == http::error::body_limit) status = http::status::payload_too_large;
        if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
        ++hub_->refused;
        send_error(empty, status, ec.message());
        return;
    }
    Request req = parser_->release();
    ++hub_->requests;
    // Whatever a request's handling throws ends here, never in the loop.
    try {
        handle(req);
    } catch (const std::exception &e) {
        fail(e.what());
    } catch (...) {
        fail("an unknown exception");
    }
}

void Connection::fail(const std::string &what) {
    hub_->log(Log::error, "web: a request from " + peer_ + " failed: " + what);
    // An answer already under way can't be taken back: the connection ends.
    if (answering_ || streaming_) return close();
    Request req;
    req.keep_alive(false);
    send_error(req, http::status::internal_server_error, "the request could not be served");
}

namespace {

// A Host header naming this machine's loopback, as a page opened on
// loopback sends; anything else, with no token configured, may be a name
// rebound to 127.0.0.1 by some web site.
bool loopback_host(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        std::size_t end = name.find(']');
        name = end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1);
    } else {
        name = name.substr(0, name.find(':'));
    }
    if (name == "localhost" || name == "[::1]") return true;
    beast::error_code ec;
    auto address = asio::ip::make_address_v4(std::string(name), ec);
    return !ec && address.is_loopback();
}

std::string_view bearer(std::string_view header) {
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() <= scheme.size()) return {};
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(header[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
            return {};
    return header.substr(scheme.size());
}

} // namespace

void Connection::handle(Request &req) {
    if (req.target().size() > TARGET_LIMIT) {
        send_error(req, http::status::uri_too_long, "the request target is too long");
        return;
    }
    Access &access = hub_->access;
    if (access.open() && !loopback_host(req[http::field::host])) {
        send_error(req, http::status::misdirected_request, "without a token only a loopback host name is served");
        return;
    }
    Role role = Role::none;
    bool by_cookie = false;
    if (access.open()) {
        role = Role::control;
    } else if (auto auth = req.find(http::field::authorization); auth != req.end()) {
        if (throttled(req)) return;
        role = access.token_role(bearer(auth->value()));
        if (role == Role::none) hub_->login_failed(peer_key_, peer_, "a request with a wrong token");
    } else if (auto cookie = cookie_value(req[http::field::cookie], Access::COOKIE)) {
        role = access.session_role(*cookie);
        by_cookie = role != Role::none;
    }
    answer(req, Caller{role, by_cookie});
}

bool Connection::throttled(const Request &req) {
    auto wait = hub_->throttle.blocked(peer_key_, LoginThrottle::Clock::now());
    if (wait.count() == 0) return false;
    ++hub_->refused;
    Response res{http::status::too_many_requests, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::retry_after, std::to_string(wait.count()));
    res.body() = dump(nlohmann::json{
        {"error", "too many wrong tokens from this address; try again in " + std::to_string(wait.count()) + " s"}});
    send(std::move(res));
    return true;
}

void Connection::send(Response res) {
    if (closed_) return;
    answering_ = true;
    res.set(http::field::server, "karveld");
    res.set("X-Content-Type-Options", "nosniff");
    // Not no-referrer: under it a form's POST carries "Origin: null".
    res.set("Referrer-Policy", "same-origin");
    res.prepare_payload();
    auto message = std::make_shared<Response>(std::move(res));
    stream_.expires_after(READ_TIMEOUT);
    http::async_write(stream_, *message, [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
        if (ec || !message->keep_alive()) {
            self->close();
            return;
        }
        self->read();
    });
}

void Connection::send_json(const Request &req, http::status status, const std::string &body) {
    send(json_response(req, status, body));
}

void Connection::send_error(const Request &req, http::status status, const std::string &reason) {
    send(error_response(req, status, reason));
}

void Connection::answer(Request &req, const Caller &caller) {
    Server::Hub &hub = *hub_;
    View view;
    view.units = [&hub] { return hub.engine.snapshot(); };
    view.unit = [&hub](const std::string &id) { return hub.engine.unit(id); };
    view.metrics = [&hub] { return hub.metrics(); };
    view.access = &hub.access;
    view.history = hub.history != nullptr;
    view.layout = [&hub](const std::string &id) { return hub.layout(id); };
    Answer a = route(req, caller, view, peer_);
    if (a.refused) ++hub.refused;
    if (a.log) {
        if (a.log->kind) hub.log_from(a.log->level, a.log->kind, peer_, a.log->text);
        else hub.log(a.log->level, a.log->text);
    }
    if (a.end_session) hub.access.end_session(*a.end_session);
    switch (a.kind) {
    case Answer::reply: return send(std::move(a.response));
    case Answer::command: return run(req, *a.run);
    case Answer::history: return run(req, *a.query);
    case Answer::stream: return start_stream(req, caller.role);
    case Answer::login: return login(req);
    }
}

void Connection::run(const Request &req, const ChannelRun &command) {
    auto started = std::chrono::steady_clock::now();
    auto done = [self = shared_from_this(), started, source = command.source, version = req.version(),
                 keep = req.keep_alive()](const engine::CommandResult &r) {
        auto &hub = *self->hub_;
        ++hub.commands[engine::code_name(r.result)];
        if (hub.options.figures) hub.options.figures->answered(source, r.result);
        hub.command_duration.observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // Called from the engine: nothing may escape into it.
        bool built = false;
        try {
            Response res = command_response(r, version, keep);
            built = true;
            self->send(std::move(res));
        } catch (const std::exception &e) {
            if (!built) self->answering_ = false; // nothing went out: a 500 can
            self->fail(e.what());
        }
    };
    answering_ = true;
    // An offline unit fails at once, so that the page's pending state ends.
    if (command.kind == ChannelRun::reset_count) {
        hub_->engine.reset_count(command.unit, command.channel, std::move(done));
    } else if (command.kind == ChannelRun::cover_command) {
        hub_->engine.cover(command.unit, command.cover, command.motion.action, command.motion.position,
                           engine::Wait::none(), std::move(done), command.source);
    } else if (command.command.on) {
        auto bit = static_cast<std::uint8_t>(1u << (command.channel - 1));
        hub_->engine.set_channels(command.unit, bit, *command.command.on ? bit : std::uint8_t{0}, engine::Wait::none(),
                                   std::move(done), command.source);
    } else {
        hub_->engine.pulse(command.unit, command.channel, command.command.pulse, engine::Wait::none(), std::move(done),
                            command.source);
    }
}

void Connection::run(const Request &req, const HistoryRun &query) {
    // The query runs on the history's own thread; the answer is sent when
    // it comes back, unless the connection has closed meanwhile.
    answering_ = true;
    auto self = shared_from_this();
    bool queued =
        hub_->history->query(query.query, [self, csv = query.csv, version = req.version(), keep = req.keep_alive()](
                                               std::vector<history::Record> rows, const std::string &error) {
            if (self->closed_) return;
            self->answering_ = false; // until send() starts the answer
            try {
                if (error.empty()) return self->send(history_response(rows, csv, version, keep));
                self->hub_->log(Log::error, error);
                Request like;
                like.version(version);
                like.keep_alive(keep);
                self->send_error(like, http::status::internal_server_error, "the history can't be read");
            } catch (const std::exception &e) {
                self->fail(e.what());
            }
        });
    if (queued) return;
    answering_ = false;
    Response res =
        error_response(req, http::status::service_unavailable, "too many history queries wait already; try again");
    res.set(http::field::retry_after, "1");
    send(std::move(res));
}

void Connection::login(Request &req) {
    auto origin = req.find(http::field::origin);
    if (origin != req.end() && origin->value() != "http://" + std::string(req[http::field::host])) {
        ++hub_->refused;
        return send_error(req, http::status::forbidden, "a login must come from the page's own origin");
    }
    Access &access = hub_->access;
    Response res{http::status::see_other, req.version()};
    res.keep_alive(req.keep_alive());
    if (access.open()) {
        res.set(http::field::location, "/");
        return send(std::move(res));
    }
    if (throttled(req)) return;
    auto token = form_value(req.body(), "token");
    Role role = token ? access.token_role(*token) : Role::none;
    if (role == Role::none) {
        hub_->login_failed(peer_key_, peer_, "a login");
        res.set(http::field::location, "/login?failed");
        return send(std::move(res));
    }
    res.set(http::field::location, "/");
    res.set(http::field::set_cookie, std::string(Access::COOKIE) + "=" + access.start_session(role, peer_key_) +
                                         "; Path=/; HttpOnly; SameSite=Strict");
    send(std::move(res));
}

void Connection::start_stream(const Request &req, Role role) {
    streaming_ = true;
    stream_.expires_never();
    auto head = std::make_shared<std::string>("HTTP/1.1 200 OK\r\n"
                                              "Server: karveld\r\n"
                                              "Content-Type: text/event-stream\r\n"
                                              "Cache-Control: no-store\r\n"
                                              "X-Content-Type-Options: nosniff\r\n"
                                              "X-Accel-Buffering: no\r\n"
                                              "Connection: keep-alive\r\n\r\n");
    (void)req;
    queue_.push_back(head);
    queue_.push_back(std::make_shared<const std::string>(hub_->snapshot_message(role)));
    hub_->add_stream(shared_from_this());
    write_next();
    watch_close();
}

void Connection::push(const std::shared_ptr<const std::string> &message) {
    if (closed_) return;
    if (queue_.size() >= STREAM_QUEUE_LIMIT) {
        ++hub_->streams_dropped;
        hub_->log_from(Log::warning, "stream", peer_, "web: dropped the event stream of " + peer_ + ", too far behind");
        close();
        return;
    }
    queue_.push_back(message);
    write_next();
}

void Connection::write_next() {
    if (writing_ || queue_.empty() || closed_) return;
    writing_ = true;
    auto message = queue_.front();
    asio::async_write(stream_.socket(), asio::buffer(*message),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->writing_ = false;
                          if (ec) {
                              self->close();
                              return;
                          }
                          self->queue_.pop_front();
                          self->write_next();
                      });
}

// A stream's client sends nothing more; a read that ends says it has gone.
void Connection::watch_close() {
    stream_.socket().async_read_some(asio::buffer(sink_),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                         if (ec) {
                                             self->close();
                                             return;
                                         }
                                         self->watch_close();
                                     });
}

} // namespace karveld::web
