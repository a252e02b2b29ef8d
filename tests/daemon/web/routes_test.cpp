// The web room's routes as functions: a request and what they read in,
// an answer out, with no socket and no browser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routes.h"

namespace web = karveld::web;
namespace http = boost::beast::http;
using web::Answer;
using web::Role;

namespace {

// One unit, "hall", online; tokens for both roles.
struct Routes : ::testing::Test {
    web::Access access{"ctl", "ro"};
    web::View view;
    Routes() {
        karvel::engine::UnitState hall;
        hall.id = "hall";
        hall.online = true;
        view.units = [hall] { return std::vector<karvel::engine::UnitState>{hall}; };
        view.unit = [hall](const std::string &id) { return id == hall.id ? std::optional(hall) : std::nullopt; };
        view.metrics = [] { return std::string("karveld_up 1\n"); };
        view.access = &access;
    }
    static web::Request request(http::verb method, const std::string &target, std::string body = "",
                                const char *origin = nullptr) {
        web::Request req{method, target, 11};
        req.set(http::field::host, "karvel.test");
        if (origin) req.set(http::field::origin, origin);
        if (!body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
        return req;
    }
    Answer answer(const web::Request &req, Role role, bool by_cookie = false) {
        return web::route(req, web::Caller{role, by_cookie}, view, "192.0.2.1:5000");
    }
};

} // namespace

// Who may have what, and what the paths and methods not served answer.
TEST_F(Routes, EachPathAnswersByRoleAndMethod) {
    using V = http::verb;
    using S = http::status;
    struct Case {
        V method;
        const char *target;
        Role role;
        S want;
        bool refused;
    } cases[] = {
        {V::get, "/healthz", Role::none, S::ok, false},
        {V::get, "/style.css", Role::none, S::ok, false},
        {V::get, "/", Role::none, S::see_other, true},
        {V::get, "/api/units", Role::none, S::unauthorized, true},
        {V::post, "/logout", Role::none, S::unauthorized, true},
        {V::get, "/login", Role::none, S::ok, false},
        {V::put, "/login", Role::none, S::method_not_allowed, false},
        {V::get, "/", Role::readonly, S::ok, false},
        {V::head, "/app.js", Role::readonly, S::ok, false},
        {V::get, "/index.html", Role::readonly, S::not_found, false},
        {V::get, "/a%zz", Role::readonly, S::bad_request, false},
        {V::get, "/api/units", Role::readonly, S::ok, false},
        {V::get, "/api/units/hall", Role::readonly, S::ok, false},
        {V::get, "/api/units/cellar", Role::readonly, S::not_found, false},
        {V::get, "/api/units/hall/channels/1", Role::readonly, S::method_not_allowed, false},
        {V::post, "/api/units", Role::readonly, S::method_not_allowed, false},
        {V::get, "/api/nothing", Role::readonly, S::not_found, false},
        {V::get, "/elsewhere/x", Role::readonly, S::not_found, false},
        {V::get, "/logout", Role::readonly, S::method_not_allowed, false},
        {V::get, "/api/history", Role::readonly, S::service_unavailable, false},
        {V::get, "/metrics", Role::readonly, S::ok, false},
        {V::get, "/api/limits", Role::readonly, S::ok, false},
        {V::post, "/api/limits", Role::readonly, S::method_not_allowed, false},
    };
    for (const Case &c : cases) {
        Answer a = answer(request(c.method, c.target), c.role);
        EXPECT_EQ(a.kind, Answer::reply) << c.target;
        EXPECT_EQ(a.response.result(), c.want) << http::to_string(c.method) << " " << c.target;
        EXPECT_EQ(a.refused, c.refused) << c.target;
    }
    EXPECT_EQ(answer(request(V::post, "/api/units"), Role::readonly).response[http::field::allow], "GET");
    EXPECT_EQ(answer(request(V::get, "/metrics"), Role::readonly).response.body(), "karveld_up 1\n");
    auto health = nlohmann::json::parse(answer(request(V::get, "/healthz"), Role::readonly).response.body());
    EXPECT_EQ(health["online"], 1);
    EXPECT_EQ(answer(request(V::post, "/login"), Role::none).kind, Answer::login);
    EXPECT_EQ(answer(request(V::get, "/api/events"), Role::readonly).kind, Answer::stream);
}

// A history request is checked here, then handed on as the query it asks
// for; without a history it is refused at once.
TEST_F(Routes, AHistoryRequestIsItsQueryOrWhyNot) {
    view.history = true;
    Answer a = answer(request(http::verb::get, "/api/history?unit=hall&limit=5&since=1000&format=csv"), Role::readonly);
    ASSERT_EQ(a.kind, Answer::history);
    EXPECT_EQ(a.query->query.unit, "hall");
    EXPECT_EQ(a.query->query.limit, 5u);
    EXPECT_EQ(a.query->query.since_ms, 1000);
    EXPECT_TRUE(a.query->csv);
    for (const char *bad : {"limit=0", "limit=10001", "limit=5x", "since=yesterday", "until=x", "format=xml"})
        EXPECT_EQ(
            answer(request(http::verb::get, std::string("/api/history?") + bad), Role::readonly).response.result(),
            http::status::bad_request)
            << bad;
    view.history = false;
    EXPECT_EQ(answer(request(http::verb::get, "/api/history"), Role::readonly).response.result(),
              http::status::service_unavailable);
}

// A channel's POST becomes an engine command for a control role only, and
// only from the page's own origin when it carries one or a cookie.
TEST_F(Routes, AChannelPostIsACommandForControlFromThePagesOrigin) {
    auto post = [](const char *target, const char *body, const char *origin = nullptr) {
        return request(http::verb::post, target, body, origin);
    };
    Answer a = answer(post("/api/units/hall/channels/3", R"({"state":"on"})"), Role::control);
    ASSERT_EQ(a.kind, Answer::command);
    EXPECT_EQ(a.run->unit, "hall");
    EXPECT_EQ(a.run->channel, 3);
    EXPECT_EQ(a.run->command.on, true);
    EXPECT_EQ(a.run->source, "web:control");
    a = answer(post("/api/units/hall/channels/2", R"({"pulse_ms":250})", "http://karvel.test"), Role::control, true);
    ASSERT_EQ(a.kind, Answer::command);
    EXPECT_EQ(a.run->command.pulse, std::chrono::milliseconds(250));

    struct Case {
        const char *target, *body, *origin;
        Role role;
        bool by_cookie;
        http::status want;
        bool refused;
    } cases[] = {
        {"/api/units/hall/channels/3", R"({"state":"on"})", nullptr, Role::readonly, false, http::status::forbidden,
         true},
        {"/api/units/hall/channels/3", R"({"state":"on"})", nullptr, Role::control, true, http::status::forbidden,
         true},
        {"/api/units/hall/channels/3", R"({"state":"on"})", "http://evil.test", Role::control, false,
         http::status::forbidden, true},
        {"/api/units/hall/channels/8", R"({"state":"on"})", nullptr, Role::control, false, http::status::not_found,
         false},
        {"/api/units/cellar/channels/1", R"({"state":"on"})", nullptr, Role::control, false, http::status::not_found,
         false},
        {"/api/units/hall/channels/1", R"({"state":"up"})", nullptr, Role::control, false, http::status::bad_request,
         false},
    };
    for (const Case &c : cases) {
        a = answer(post(c.target, c.body, c.origin), c.role, c.by_cookie);
        EXPECT_EQ(a.kind, Answer::reply) << c.target;
        EXPECT_EQ(a.response.result(), c.want) << c.target << " " << c.body;
        EXPECT_EQ(a.refused, c.refused) << c.target;
    }
    web::Request plain = post("/api/units/hall/channels/1", R"({"state":"on"})");
    plain.set(http::field::content_type, "text/plain");
    EXPECT_EQ(answer(plain, Role::control).response.result(), http::status::unsupported_media_type);
}

// A logout ends the cookie's session and clears it; an engine result
// becomes its status and body.
TEST_F(Routes, ALogoutEndsItsSessionAndAResultBecomesItsStatus) {
    web::Request req = request(http::verb::post, "/logout");
    req.set(http::field::cookie, std::string(web::Access::COOKIE) + "=abc");
    Answer a = answer(req, Role::readonly);
    EXPECT_EQ(a.response.result(), http::status::see_other);
    EXPECT_EQ(a.end_session, "abc");
    EXPECT_NE(a.response[http::field::set_cookie].find("Max-Age=0"), std::string::npos);

    karvel::engine::CommandResult r;
    r.result = karvel::engine::ENGINE_UNIT_OFFLINE;
    EXPECT_EQ(web::command_response(r, 11, true).result(), http::status::service_unavailable);
    r.result = 0;
    r.outputs = 5;
    auto ok = web::command_response(r, 11, true);
    EXPECT_EQ(ok.result(), http::status::ok);
    EXPECT_EQ(nlohmann::json::parse(ok.body())["outputs"], 5);
}

// A cover's motion and a count's reset: each its command for the control
// role, or a refusal that says why; an interlock's refusal is a conflict
// whose body names it.
TEST_F(Routes, ACoverOrCountPostIsItsCommandOrWhyNot) {
    karvel::engine::UnitState gate;
    gate.id = "gate";
    gate.online = gate.known = true;
    gate.counted = 0b0000001;
    gate.covers = {{"gate", karvel::engine::CoverMotion::stopped, std::nullopt}};
    view.unit = [gate](const std::string &id) { return id == gate.id ? std::optional(gate) : std::nullopt; };
    auto post = [](const char *target, const char *body) { return request(http::verb::post, target, body); };
    using A = karvel::engine::CoverAction;
    struct Good {
        const char *target, *body;
        web::ChannelRun::Kind kind;
        A action;
        int position;
    } good[] = {
        {"/api/units/gate/covers/gate", R"({"action":"open"})", web::ChannelRun::cover_command, A::open, 0},
        {"/api/units/gate/covers/gate", R"({"action":"close"})", web::ChannelRun::cover_command, A::close, 0},
        {"/api/units/gate/covers/gate", R"({"action":"stop"})", web::ChannelRun::cover_command, A::stop, 0},
        {"/api/units/gate/covers/gate", R"({"action":"toggle"})", web::ChannelRun::cover_command, A::toggle, 0},
        {"/api/units/gate/covers/gate", R"({"position":40})", web::ChannelRun::cover_command, A::position, 40},
        {"/api/units/gate/channels/1/count", R"({"count":0})", web::ChannelRun::reset_count, A::stop, 0},
    };
    for (const Good &g : good) {
        Answer a = answer(post(g.target, g.body), Role::control);
        ASSERT_EQ(a.kind, Answer::command) << g.body << " " << a.response.body();
        EXPECT_EQ(a.run->kind, g.kind) << g.body;
        EXPECT_EQ(a.run->unit, "gate");
        EXPECT_EQ(a.run->source, "web:control");
        if (g.kind == web::ChannelRun::reset_count) {
            EXPECT_EQ(a.run->channel, 1);
            continue;
        }
        EXPECT_EQ(a.run->cover, "gate");
        EXPECT_EQ(a.run->motion.action, g.action) << g.body;
        EXPECT_EQ(a.run->motion.position, g.position) << g.body;
    }
    struct Bad {
        const char *target, *body;
        Role role;
        http::status want;
    } bad[] = {
        {"/api/units/gate/covers/gate", R"({"action":"open"})", Role::readonly, http::status::forbidden},
        {"/api/units/gate/channels/1/count", R"({"count":0})", Role::readonly, http::status::forbidden},
        {"/api/units/gate/covers/gate", R"({"action":"up"})", Role::control, http::status::bad_request},
        {"/api/units/gate/covers/gate", R"({"position":101})", Role::control, http::status::bad_request},
        {"/api/units/gate/covers/gate", R"({"position":-1})", Role::control, http::status::bad_request},
        {"/api/units/gate/covers/gate", R"({"position":40.5})", Role::control, http::status::bad_request},
        {"/api/units/gate/covers/gate", R"({"action":"open","position":4})", Role::control, http::status::bad_request},
        {"/api/units/gate/covers/blind", R"({"action":"open"})", Role::control, http::status::not_found},
        {"/api/units/cellar/covers/gate", R"({"action":"open"})", Role::control, http::status::not_found},
        {"/api/units/gate/channels/1/count", R"({"count":5})", Role::control, http::status::bad_request},
        {"/api/units/gate/channels/1/count", R"({"count":"0"})", Role::control, http::status::bad_request},
        {"/api/units/gate/channels/1/count", R"(0)", Role::control, http::status::bad_request},
        {"/api/units/gate/channels/2/count", R"({"count":0})", Role::control, http::status::not_found},
        {"/api/units/gate/channels/9/count", R"({"count":0})", Role::control, http::status::not_found},
    };
    for (const Bad &b : bad) {
        Answer a = answer(post(b.target, b.body), b.role);
        EXPECT_EQ(a.kind, Answer::reply) << b.target << " " << b.body;
        EXPECT_EQ(a.response.result(), b.want) << b.target << " " << b.body << " " << a.response.body();
    }

    karvel::engine::CommandResult r;
    r.result = karvel::engine::ENGINE_INTERLOCK;
    auto refused = web::command_response(r, 11, true);
    EXPECT_EQ(refused.result(), http::status::conflict);
    auto body = nlohmann::json::parse(refused.body());
    EXPECT_EQ(body["result_name"], "ENGINE_INTERLOCK");
    EXPECT_EQ(body["description"], karvel::engine::code_description(karvel::engine::ENGINE_INTERLOCK));
}

// The page's view of a unit's configuration: its groups, a cover's two
// relays among them, its press inputs; its counts and covers from its state.
TEST_F(Routes, AUnitsJsonShowsItsGroupsPressInputsCountsAndCovers) {
    karvel::engine::UnitConfig config;
    config.interlock = {0b0110000};
    config.per_channel[0].press = true;
    config.covers.push_back({"gate", 4, 5, std::chrono::milliseconds(1000), 2, 3});
    web::Layout layout = web::layout_of(config);
    karvel::engine::UnitState s;
    s.id = "gate";
    s.counted = 0b0000001;
    s.counts[0] = 7;
    s.covers = {{"gate", karvel::engine::CoverMotion::closing, 30}, {"blind", karvel::engine::CoverMotion::open, {}}};
    nlohmann::json j = web::unit_json(s, &layout);
    EXPECT_EQ(j["interlock"], (nlohmann::json{{5, 6}, {4, 5}}));
    EXPECT_EQ(j["press"], (nlohmann::json{1}));
    EXPECT_EQ(j["covered"], (nlohmann::json{4, 5}));
    EXPECT_EQ(j["counts"], (nlohmann::json{{"1", 7}}));
    EXPECT_EQ(j["covers"]["gate"], (nlohmann::json{{"state", "closing"}, {"position", 30}}));
    EXPECT_EQ(j["covers"]["blind"], (nlohmann::json{{"state", "open"}, {"position", nullptr}}));
    EXPECT_EQ(web::unit_json(s)["interlock"], nlohmann::json::array());

    karvel::engine::Event e{};
    e.kind = karvel::engine::EventKind::press;
    e.unit = "gate";
    e.channel = 1;
    e.press = karvel::engine::Press::long_press;
    e.state = s;
    nlohmann::json ej = web::event_json(e, &layout);
    EXPECT_EQ(ej["kind"], "press");
    EXPECT_EQ(ej["press"], "long");
    EXPECT_EQ(ej["channel"], 1);
}
