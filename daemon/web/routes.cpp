// What each path answers (docs/HTTP.md).
#include "routes.h"

#include "assets.h"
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

std::string query_of(const Request &req) {
    std::string_view target = req.target();
    std::size_t q = target.find('?');
    return std::string(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
}

http::status status_of(int code) {
    switch (code) {
    case 0: return http::status::ok;
    case engine::ENGINE_UNKNOWN_UNIT:
    case engine::ENGINE_UNIT_REMOVED: return http::status::not_found;
    case engine::ENGINE_NOT_A_RELAY:
    case engine::ENGINE_INTERLOCK: return http::status::conflict;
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

// The version is set before keep-alive, which writes its header by it.
Response json_of(unsigned version, bool keep_alive, http::status status, std::string body) {
    Response res{status, version};
    res.keep_alive(keep_alive);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
}

Answer answer(Response res) {
    Answer a;
    a.response = std::move(res);
    return a;
}

Answer error(const Request &req, http::status status, const std::string &reason) {
    return answer(error_response(req, status, reason));
}

Answer refusal(const Request &req, http::status status, const std::string &reason) {
    Answer a = error(req, status, reason);
    a.refused = true;
    return a;
}

Answer ok_json(const Request &req, const json &body) {
    return answer(json_response(req, http::status::ok, dump(body)));
}

Response redirect(const Request &req, const char *to) {
    Response res{http::status::see_other, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::location, to);
    return res;
}

Answer wrong_method(const Request &req, const char *allow) {
    Response res{http::status::method_not_allowed, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::allow, allow);
    res.set(http::field::content_type, "application/json");
    res.body() = dump(json{{"error", std::string("allowed: ") + allow}});
    return answer(std::move(res));
}

Response page(const Request &req, const Asset &asset, const char *cache) {
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, asset.type);
    res.set("Content-Security-Policy", CONTENT_POLICY);
    res.set(http::field::cache_control, cache);
    res.body() = std::string(asset.body);
    return res;
}

Answer login_page(const Request &req) {
    Response res = page(req, *find_asset("/login.html"), "no-store");
    if (query_of(req) == "failed") {
        constexpr std::string_view mark = "<!--failed-->";
        std::size_t at = res.body().find(mark);
        if (at != std::string::npos)
            res.body().replace(at, mark.size(), "<p class=\"error\" role=\"alert\">That token is not valid.</p>");
    }
    return answer(std::move(res));
}

Answer logout(const Request &req, const std::vector<std::string> &, const Caller &, const View &) {
    Answer a = answer(redirect(req, "/login"));
    a.response.set(http::field::set_cookie,
                   std::string(Access::COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    if (auto cookie = cookie_value(req[http::field::cookie], Access::COOKIE)) a.end_session = std::string(*cookie);
    return a;
}

Answer healthz(const Request &req, const std::vector<std::string> &, const Caller &, const View &view) {
    auto units = view.units();
    std::size_t online = 0;
    for (const auto &u : units) online += u.online ? 1 : 0;
    return ok_json(req, json{{"status", "ok"}, {"units", units.size()}, {"online", online}});
}

Answer metrics(const Request &req, const std::vector<std::string> &, const Caller &, const View &view) {
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = view.metrics();
    return answer(std::move(res));
}

Answer session(const Request &req, const std::vector<std::string> &, const Caller &caller, const View &view) {
    return ok_json(req,
                   json{{"role", role_name(caller.role)}, {"login", caller.by_cookie}, {"open", view.access->open()}});
}

// The engine's bounds, so that the page checks what the engine checks.
Answer limits(const Request &req, const std::vector<std::string> &, const Caller &, const View &) {
    return ok_json(req, json{{"pulse_ms", {{"min", 1}, {"max", engine::Engine::longest_pulse.count()}}}});
}

Answer events(const Request &, const std::vector<std::string> &, const Caller &, const View &) {
    Answer a;
    a.kind = Answer::stream;
    return a;
}

Answer history_rows(const Request &req, const std::vector<std::string> &, const Caller &, const View &view) {
    if (!view.history) return error(req, http::status::service_unavailable, "no history is kept");
    std::string query = query_of(req);
    history::Query q;
    std::string format = "json";
    if (auto v = form_value(query, "unit")) q.unit = *v;
    if (auto v = form_value(query, "since")) {
        q.since_ms = history::parse_time(*v);
        if (!q.since_ms) return error(req, http::status::bad_request, "since: ISO 8601 UTC time or milliseconds");
    }
    if (auto v = form_value(query, "until")) {
        q.until_ms = history::parse_time(*v);
        if (!q.until_ms) return error(req, http::status::bad_request, "until: ISO 8601 UTC time or milliseconds");
    }
    if (auto v = form_value(query, "limit")) {
        char *end = nullptr;
        long n = std::strtol(v->c_str(), &end, 10);
        if (v->empty() || *end || n < 1 || n > 10000) return error(req, http::status::bad_request, "limit: 1 to 10000");
        q.limit = static_cast<std::size_t>(n);
    }
    if (auto v = form_value(query, "format")) format = *v;
    if (format != "json" && format != "csv") return error(req, http::status::bad_request, "format: json or csv");
    Answer a;
    a.kind = Answer::history;
    a.query = HistoryRun{q, format == "csv"};
    return a;
}

Answer unit_list(const Request &req, const std::vector<std::string> &, const Caller &, const View &view) {
    json list = json::array();
    for (const auto &u : view.units()) list.push_back(unit_json(u, view.layout ? view.layout(u.id) : nullptr));
    return ok_json(req, list);
}

Answer one_unit(const Request &req, const std::vector<std::string> &parts, const Caller &, const View &view) {
    auto unit = view.unit(parts[2]);
    if (!unit) return error(req, http::status::not_found, "no unit " + parts[2]);
    return ok_json(req, unit_json(*unit, view.layout ? view.layout(unit->id) : nullptr));
}

bool json_body(const Request &req) {
    std::string_view type = req[http::field::content_type];
    return type.substr(0, type.find(';')) == "application/json";
}

bool channel_number(const std::string &channel) {
    return channel.size() == 1 && channel[0] >= '1' && channel[0] <= '7';
}

Answer run(ChannelRun command, const Caller &caller) {
    command.source = std::string(engine::source::web) + ":" + role_name(caller.role);
    Answer a;
    a.kind = Answer::command;
    a.run = std::move(command);
    return a;
}

Answer post_channel(const Request &req, const std::vector<std::string> &parts, const Caller &caller, const View &view) {
    const std::string &unit = parts[2], &channel = parts[4];
    if (!json_body(req)) return error(req, http::status::unsupported_media_type, "the body must be application/json");
    if (!channel_number(channel)) return error(req, http::status::not_found, "channels are 1 to 7");
    ChannelBody body = parse_channel_body(req.body());
    if (!body.command) return error(req, http::status::bad_request, body.error);
    if (!view.unit(unit)) return error(req, http::status::not_found, "no unit " + unit);
    ChannelRun r;
    r.unit = unit;
    r.channel = channel[0] - '0';
    r.command = *body.command;
    return run(std::move(r), caller);
}

// {"count": 0} sets a counted channel's count back to 0.
Answer post_count(const Request &req, const std::vector<std::string> &parts, const Caller &caller, const View &view) {
    const std::string &unit = parts[2], &channel = parts[4];
    if (!json_body(req)) return error(req, http::status::unsupported_media_type, "the body must be application/json");
    if (!channel_number(channel)) return error(req, http::status::not_found, "channels are 1 to 7");
    if (std::string why = count_body_error(req.body()); !why.empty()) return error(req, http::status::bad_request, why);
    auto state = view.unit(unit);
    if (!state) return error(req, http::status::not_found, "no unit " + unit);
    if (!((state->counted >> (channel[0] - '1')) & 1))
        return error(req, http::status::not_found, "channel " + channel + " of " + unit + " is not counted");
    ChannelRun r;
    r.kind = ChannelRun::reset_count;
    r.unit = unit;
    r.channel = channel[0] - '0';
    return run(std::move(r), caller);
}

// A cover's motion: {"action": "open"|"close"|"stop"|"toggle"} or {"position": N}.
Answer post_cover(const Request &req, const std::vector<std::string> &parts, const Caller &caller, const View &view) {
    const std::string &unit = parts[2], &cover = parts[4];
    if (!json_body(req)) return error(req, http::status::unsupported_media_type, "the body must be application/json");
    CoverBody body = parse_cover_body(req.body());
    if (!body.command) return error(req, http::status::bad_request, body.error);
    auto state = view.unit(unit);
    if (!state) return error(req, http::status::not_found, "no unit " + unit);
    bool known = false;
    for (const engine::CoverState &c : state->covers) known = known || c.id == cover;
    if (!known) return error(req, http::status::not_found, "no cover " + cover + " on " + unit);
    ChannelRun r;
    r.kind = ChannelRun::cover_command;
    r.unit = unit;
    r.cover = cover;
    r.motion = *body.command;
    return run(std::move(r), caller);
}

bool matches(const Route &r, const std::vector<std::string> &parts) {
    if (r.pattern.size() != parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (r.pattern[i] != "*" && r.pattern[i] != parts[i]) return false;
    return true;
}

} // namespace

const std::vector<Route> &routes() {
    using V = http::verb;
    static const std::vector<Route> table{
        {V::post, {"logout"}, Role::readonly, logout},
        {V::get, {"healthz"}, Role::readonly, healthz},
        {V::get, {"metrics"}, Role::readonly, metrics},
        {V::get, {"api", "session"}, Role::readonly, session},
        {V::get, {"api", "limits"}, Role::readonly, limits},
        {V::get, {"api", "events"}, Role::readonly, events},
        {V::get, {"api", "history"}, Role::readonly, history_rows},
        {V::get, {"api", "units"}, Role::readonly, unit_list},
        {V::get, {"api", "units", "*"}, Role::readonly, one_unit},
        {V::post, {"api", "units", "*", "channels", "*"}, Role::control, post_channel},
        {V::post, {"api", "units", "*", "channels", "*", "count"}, Role::control, post_count},
        {V::post, {"api", "units", "*", "covers", "*"}, Role::control, post_cover},
    };
    return table;
}

Answer route(const Request &req, const Caller &caller, const View &view, const std::string &peer) {
    std::string_view target = req.target();
    auto parts_or = segments(target.substr(0, target.find('?')));
    if (!parts_or) return error(req, http::status::bad_request, "a bad %-escape in the path");
    const std::vector<std::string> &parts = *parts_or;
    bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    bool post = req.method() == http::verb::post;

    // The login form and its answer are the only things served without a role.
    if (parts.size() == 1 && parts[0] == "login") {
        if (post) {
            Answer a;
            a.kind = Answer::login;
            return a;
        }
        return get ? login_page(req) : wrong_method(req, "GET, POST");
    }
    const Asset *asset = parts.empty() ? find_asset("/index.html")
                         : parts.size() == 1 && parts[0] != "index.html" && parts[0] != "login.html"
                             ? find_asset("/" + parts[0])
                             : nullptr;
    // A liveness probe needs no token, and learns nothing of the units without one.
    if (caller.role == Role::none && get && parts.size() == 1 && parts[0] == "healthz")
        return ok_json(req, json{{"status", "ok"}});
    // The login form's look is all that is served without a role.
    if (caller.role == Role::none && !(get && parts.size() == 1 && parts[0] == "style.css")) {
        if (asset && get) {
            Answer a = answer(redirect(req, "/login"));
            a.refused = true;
            return a;
        }
        return refusal(req, http::status::unauthorized, "a token is needed");
    }
    // A state-changing request with a cookie comes from this page or not at all.
    if (!get) {
        auto origin = req.find(http::field::origin);
        std::string own = "http://" + std::string(req[http::field::host]);
        bool from_here = origin != req.end() && origin->value() == own;
        if ((caller.by_cookie || origin != req.end()) && !from_here) {
            Answer a =
                refusal(req, http::status::forbidden, "a state-changing request must come from the page's own origin");
            a.log = Answer::Line{Log::warning, "origin",
                                 "web: refused a cross-origin " + std::string(req.method_string()) + " from " + peer};
            return a;
        }
    }

    if (asset) return get ? answer(page(req, *asset, "no-cache")) : wrong_method(req, "GET");
    for (const Route &r : routes()) {
        if (!matches(r, parts)) continue;
        bool allowed = r.method == http::verb::get ? get : req.method() == r.method;
        if (!allowed) return wrong_method(req, r.method == http::verb::get ? "GET" : "POST");
        if (r.role == Role::control && caller.role != Role::control)
            return refusal(req, http::status::forbidden, "this token may read, not switch");
        return r.handler(req, parts, caller, view);
    }
    return error(req, http::status::not_found, "no such path");
}

Response history_response(const std::vector<history::Record> &rows, bool csv, unsigned version, bool keep_alive) {
    if (!csv) {
        json list = json::array();
        for (const auto &r : rows) list.push_back(record_json(r));
        return json_of(version, keep_alive, http::status::ok, dump(list));
    }
    Response res{http::status::ok, version};
    res.keep_alive(keep_alive);
    res.set(http::field::content_type, "text/csv; charset=utf-8");
    res.set(http::field::content_disposition, "attachment; filename=\"karvel-history.csv\"");
    res.set(http::field::cache_control, "no-store");
    res.body() = records_csv(rows);
    return res;
}

Response command_response(const engine::CommandResult &r, unsigned version, bool keep_alive) {
    return json_of(version, keep_alive, status_of(r.result), dump(result_json(r)));
}

Response json_response(const Request &req, http::status status, std::string body) {
    return json_of(req.version(), req.keep_alive(), status, std::move(body));
}

Response error_response(const Request &req, http::status status, const std::string &reason) {
    Response res = json_of(req.version() ? req.version() : 11, req.keep_alive(), status, dump(json{{"error", reason}}));
    if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer realm=\"karveld\"");
    return res;
}

} // namespace karveld::web
