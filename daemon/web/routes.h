// What each path answers (docs/HTTP.md), as functions from a request and
// what they read to an answer: the connection does the I/O, runs the
// engine command an answer asks for and sends the response.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <karvel/engine.hpp>

#include "auth.h"
#include "command_body.h"
#include "history/store.h"
#include "json.h"
#include "log/log.h"

namespace karveld::web {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Who sent the request.
struct Caller {
    Role role = Role::none;
    bool by_cookie = false; // its role comes from a login session's cookie
};

// What the handlers read.
struct View {
    std::function<std::vector<engine::UnitState>()> units;
    std::function<std::optional<engine::UnitState>(const std::string &)> unit;
    std::function<std::string()> metrics;
    const Access *access = nullptr;
    bool history = false;                                      // a history is kept
    std::function<const Layout *(const std::string &)> layout; // may be empty: none
};

// A command for the connection to ask of the engine (a switch or a pulse,
// a cover's motion, a count's reset); its result is answered with
// command_response.
struct ChannelRun {
    enum Kind { channel_command, cover_command, reset_count } kind = channel_command;
    std::string unit;
    int channel = 0;        // channel_command, reset_count
    ChannelCommand command; // channel_command
    std::string cover;      // cover_command: the cover's id
    CoverCommand motion;    // cover_command
    std::string source;
};

// A history query for the connection to hand to the history's thread;
// its rows are answered with history_response.
struct HistoryRun {
    history::Query query;
    bool csv = false;
};

struct Answer {
    enum Kind {
        reply,   // send response
        command, // run `run`, then answer its result
        history, // run `query`, then answer its rows
        stream,  // the event stream starts
        login,   // a login form's answer, which needs the throttle and a new session
    } kind = reply;
    Response response;
    std::optional<ChannelRun> run;
    std::optional<HistoryRun> query;
    bool refused = false;                   // counted in /metrics as refused
    std::optional<std::string> end_session; // a logout's session cookie
    struct Line {
        Log::Level level;
        const char *kind; // folded by kind and peer; nullptr: a plain line
        std::string text;
    };
    std::optional<Line> log;
};

// One route: the path's segments ("*": any one) and the one method it
// takes (GET also answers HEAD); role: the least role it needs.
struct Route {
    http::verb method;
    std::vector<std::string> pattern;
    Role role;
    Answer (*handler)(const Request &req, const std::vector<std::string> &parts, const Caller &caller,
                      const View &view);
};
const std::vector<Route> &routes();

// The answer to one request; `peer` ("address:port") only names it in a log line.
Answer route(const Request &req, const Caller &caller, const View &view, const std::string &peer);

// The answer to a history query's rows.
Response history_response(const std::vector<history::Record> &rows, bool csv, unsigned version, bool keep_alive);

// The answer to an engine command's result.
Response command_response(const engine::CommandResult &r, unsigned version, bool keep_alive);

// A JSON response, and one saying {"error": reason}.
Response json_response(const Request &req, http::status status, std::string body);
Response error_response(const Request &req, http::status status, const std::string &reason);

} // namespace karveld::web
