// What each path answers (docs/HTTP.md).
#include <vector>

#include "history/store.h"
#include "shared/figures.h"
#include "assets.h"
#include "command_body.h"
#include "connection.h"
#include "json.h"

namespace karveld::web {

using nlohmann::json;

namespace {

const char *const CONTENT_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The path's segments, each decoded; nullopt on a bad escape.
std::optional<std::vector<std::string>> segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        std::size_t end = path.find('/');
        auto part = url_decode(path.substr(0, end), false);
        if (!part) return std::nullopt;
        out.push_back(std::move(*part));
        path = end == std::string_view::npos ? std::string_view() : path.substr(end);
    }
    return out;
}

http::status status_of(int code) {
    switch (code) {
    case 0: return http::status::ok;
    case engine::ENGINE_UNKNOWN_UNIT:
    case engine::ENGINE_UNIT_REMOVED: return http::status::not_found;
    case engine::ENGINE_NOT_A_RELAY: return http::status::conflict;
    case engine::ENGINE_BAD_ARGUMENT: return http::status::bad_request;
    case engine::ENGINE_UNIT_OFFLINE:
    case engine::ENGINE_BUSY:
    case engine::ENGINE_STOPPED: return http::status::service_unavailable;
    default: return http::status::bad_gateway; // the unit's exchange failed
    }
}

json result_json(const engine::CommandResult &r) {
    json body{{"result", r.result},
              {"result_name", engine::code_name(r.result)},
              {"description", engine::code_description(r.result)}};
    if (r.result == 0) {
        body["outputs"] = r.outputs;
        body["inputs"] = r.inputs;
        body["status"] = r.status;
    }
    return body;
}

} // namespace

void Connection::route(Request &req, Role role, bool by_cookie) {
    std::string_view target = req.target();
    std::size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    auto parts_or = segments(path);
    if (!parts_or) {
        send_error(req, http::status::bad_request, "a bad %-escape in the path");
        return;
    }
    const std::vector<std::string> &parts = *parts_or;
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    bool post = req.method() == http::verb::post;
    auto wrong_method = [&](const char *allow) {
        Response res{http::status::method_not_allowed, req.version()};
        res.keep_alive(req.keep_alive());
        res.set(http::field::allow, allow);
        res.set(http::field::content_type, "application/json");
        res.body() = dump(json{{"error", std::string("allowed: ") + allow}});
        send(std::move(res));
    };

    // The login form and its answer are the only things served without a role.
    if (parts.size() == 1 && parts[0] == "login") {
        if (post) {
            login(req);
        } else if (get) {
            const Asset *page = find_asset("/login.html");
            Response res{http::status::ok, req.version()};
            res.keep_alive(req.keep_alive());
            res.set(http::field::content_type, page->type);
            res.set("Content-Security-Policy", CONTENT_POLICY);
            res.set(http::field::cache_control, "no-store");
            res.body() = std::string(page->body);
            if (query == "failed") {
                constexpr std::string_view mark = "<!--failed-->";
                std::size_t at = res.body().find(mark);
                if (at != std::string::npos)
                    res.body().replace(at, mark.size(),
                                       "<p class=\"error\" role=\"alert\">That token is not valid.</p>");
            }
            send(std::move(res));
        } else {
            wrong_method("GET, POST");
        }
        return;
    }
    const Asset *asset = parts.empty() ? find_asset("/index.html")
                         : parts.size() == 1 && parts[0] != "index.html" && parts[0] != "login.html"
                             ? find_asset("/" + parts[0])
                             : nullptr;
    // A liveness probe needs no token, and learns nothing of the units without one.
    if (role == Role::none && get && parts.size() == 1 && parts[0] == "healthz") {
        send_json(req, http::status::ok, dump(json{{"status", "ok"}}));
        return;
    }
    // The login form's look is all that is served without a role.
    if (role == Role::none && !(get && parts.size() == 1 && parts[0] == "style.css")) {
        ++hub_->refused;
        if (asset && get) {
            Response res{http::status::see_other, req.version()};
            res.keep_alive(req.keep_alive());
            res.set(http::field::location, "/login");
            send(std::move(res));
        } else {
            send_error(req, http::status::unauthorized, "a token is needed");
        }
        return;
    }
    // A state-changing request with a cookie comes from this page or not at all.
    if (!get) {
        auto origin = req.find(http::field::origin);
        std::string own = "http://" + std::string(req[http::field::host]);
        bool from_here = origin != req.end() && origin->value() == own;
        if ((by_cookie || origin != req.end()) && !from_here) {
            ++hub_->refused;
            hub_->log_from(Log::warning, "origin", peer_,
                           "web: refused a cross-origin " + std::string(req.method_string()) + " from " + peer_);
            send_error(req, http::status::forbidden, "a state-changing request must come from the page's own origin");
            return;
        }
    }

    if (asset) {
        if (!get) return wrong_method("GET");
        Response res{http::status::ok, req.version()};
        res.keep_alive(req.keep_alive());
        res.set(http::field::content_type, asset->type);
        res.set("Content-Security-Policy", CONTENT_POLICY);
        res.set(http::field::cache_control, "no-cache");
        res.body() = std::string(asset->body);
        send(std::move(res));
        return;
    }
    if (parts.size() == 1 && parts[0] == "logout") {
        if (!post) return wrong_method("POST");
        if (auto cookie = cookie_value(req[http::field::cookie], Access::COOKIE)) hub_->access.end_session(*cookie);
        Response res{http::status::see_other, req.version()};
        res.keep_alive(req.keep_alive());
        res.set(http::field::location, "/login");
        res.set(http::field::set_cookie,
                std::string(Access::COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        send(std::move(res));
        return;
    }
    if (parts.size() == 1 && parts[0] == "healthz") {
        if (!get) return wrong_method("GET");
        auto units = hub_->engine.snapshot();
        std::size_t online = 0;
        for (const auto &u : units) online += u.online ? 1 : 0;
        send_json(req, http::status::ok, dump(json{{"status", "ok"}, {"units", units.size()}, {"online", online}}));
        return;
    }
    if (parts.size() == 1 && parts[0] == "metrics") {
        if (!get) return wrong_method("GET");
        Response res{http::status::ok, req.version()};
        res.keep_alive(req.keep_alive());
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.body() = hub_->metrics();
        send(std::move(res));
        return;
    }
    if (parts.empty() || parts[0] != "api") {
        send_error(req, http::status::not_found, "no such path");
        return;
    }
    if (parts.size() == 2 && parts[1] == "session") {
        if (!get) return wrong_method("GET");
        send_json(req, http::status::ok,
                  dump(json{{"role", role_name(role)}, {"login", by_cookie}, {"open", hub_->access.open()}}));
        return;
    }
    if (parts.size() == 2 && parts[1] == "limits") {
        if (!get) return wrong_method("GET");
        // The engine's bounds, so that the page checks what the engine checks.
        send_json(req, http::status::ok,
                  dump(json{{"pulse_ms", {{"min", 1}, {"max", engine::Engine::longest_pulse.count()}}}}));
        return;
    }
    if (parts.size() == 2 && parts[1] == "events") {
        if (!get) return wrong_method("GET");
        start_stream(req, role);
        return;
    }
    if (parts.size() == 2 && parts[1] == "history") {
        if (!get) return wrong_method("GET");
        get_history(req, query);
        return;
    }
    if (parts.size() >= 2 && parts[1] == "units") {
        if (parts.size() == 2) {
            if (!get) return wrong_method("GET");
            json list = json::array();
            for (const auto &u : hub_->engine.snapshot()) list.push_back(unit_json(u));
            send_json(req, http::status::ok, dump(list));
            return;
        }
        if (parts.size() == 3) {
            if (!get) return wrong_method("GET");
            auto unit = hub_->engine.unit(parts[2]);
            if (!unit) return send_error(req, http::status::not_found, "no unit " + parts[2]);
            send_json(req, http::status::ok, dump(unit_json(*unit)));
            return;
        }
        if (parts.size() == 5 && parts[3] == "channels") {
            if (!post) return wrong_method("POST");
            post_channel(req, role, parts[2], parts[4]);
            return;
        }
    }
    send_error(req, http::status::not_found, "no such path");
}

void Connection::post_channel(Request &req, Role role, const std::string &unit, const std::string &channel) {
    if (role != Role::control) {
        ++hub_->refused;
        return send_error(req, http::status::forbidden, "this token may read, not switch");
    }
    std::string_view type = req[http::field::content_type];
    if (type.substr(0, type.find(';')) != "application/json")
        return send_error(req, http::status::unsupported_media_type, "the body must be application/json");
    if (channel.size() != 1 || channel[0] < '1' || channel[0] > '7')
        return send_error(req, http::status::not_found, "channels are 1 to 7");
    int n = channel[0] - '0';
    ChannelBody body = parse_channel_body(req.body());
    if (!body.command) return send_error(req, http::status::bad_request, body.error);
    const ChannelCommand &command = *body.command;
    if (!hub_->engine.unit(unit)) return send_error(req, http::status::not_found, "no unit " + unit);

    auto started = std::chrono::steady_clock::now();
    auto self = shared_from_this();
    std::string source = std::string(engine::source::web) + ":" + role_name(role);
    auto done = [self, started, source, version = req.version(),
                 keep = req.keep_alive()](const engine::CommandResult &r) {
        auto &hub = *self->hub_;
        ++hub.commands[engine::code_name(r.result)];
        if (hub.options.figures) hub.options.figures->answered(source, r.result);
        hub.command_duration.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // Called from the engine: nothing may escape into it.
        bool built = false;
        try {
            Response res{status_of(r.result), version};
            res.keep_alive(keep);
            res.set(http::field::content_type, "application/json");
            res.set(http::field::cache_control, "no-store");
            res.body() = dump(result_json(r));
            built = true;
            self->send(std::move(res));
        } catch (const std::exception &e) {
            if (!built) self->answering_ = false; // nothing went out: a 500 can
            self->fail(e.what());
        }
    };
    answering_ = true;
    // An offline unit fails at once, so that the page's pending state ends.
    if (command.on) {
        auto bit = static_cast<std::uint8_t>(1u << (n - 1));
        hub_->engine.set_channels(unit, bit, *command.on ? bit : std::uint8_t{0}, engine::Wait::none(), std::move(done),
                                  source);
    } else {
        hub_->engine.pulse(unit, n, command.pulse, engine::Wait::none(), std::move(done), source);
    }
}

void Connection::get_history(Request &req, const std::string &query) {
    if (!hub_->history) return send_error(req, http::status::service_unavailable, "no history is kept");
    history::Query q;
    std::string format = "json";
    if (auto v = form_value(query, "unit")) q.unit = *v;
    if (auto v = form_value(query, "since")) {
        q.since_ms = history::parse_time(*v);
        if (!q.since_ms) return send_error(req, http::status::bad_request, "since: ISO 8601 UTC time or milliseconds");
    }
    if (auto v = form_value(query, "until")) {
        q.until_ms = history::parse_time(*v);
        if (!q.until_ms) return send_error(req, http::status::bad_request, "until: ISO 8601 UTC time or milliseconds");
    }
    if (auto v = form_value(query, "limit")) {
        char *end = nullptr;
        long n = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end || n < 1 || n > 10000)
            return send_error(req, http::status::bad_request, "limit: 1 to 10000");
        q.limit = static_cast<std::size_t>(n);
    }
    if (auto v = form_value(query, "format")) format = *v;
    if (format != "json" && format != "csv") return send_error(req, http::status::bad_request, "format: json or csv");
    // The query runs on the history's own thread; the answer is sent when
    // it comes back, unless the connection has closed meanwhile.
    answering_ = true;
    auto self = shared_from_this();
    bool queued =
        hub_->history->query(q, [self, csv = format == "csv", version = req.version(),
                                 keep = req.keep_alive()](std::vector<history::Record> rows, const std::string &error) {
            if (self->closed_) return;
            self->answering_ = false; // until send() starts the answer
            Request like;
            like.version(version);
            like.keep_alive(keep);
            try {
                if (!error.empty()) {
                    self->hub_->log(Log::error, error);
                    return self->send_error(like, http::status::internal_server_error, "the history can't be read");
                }
                if (!csv) {
                    json list = json::array();
                    for (const auto &r : rows) list.push_back(record_json(r));
                    return self->send_json(like, http::status::ok, dump(list));
                }
                Response res{http::status::ok, version};
                res.keep_alive(keep);
                res.set(http::field::content_type, "text/csv; charset=utf-8");
                res.set(http::field::content_disposition, "attachment; filename=\"karvel-history.csv\"");
                res.set(http::field::cache_control, "no-store");
                res.body() = records_csv(rows);
                self->send(std::move(res));
            } catch (const std::exception &e) {
                self->fail(e.what());
            }
        });
    if (queued) return;
    answering_ = false;
    Response res{http::status::service_unavailable, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::retry_after, "1");
    res.body() = dump(json{{"error", "too many history queries wait already; try again"}});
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

} // namespace karveld::web
