// The web room's interface without a browser: the answers and their codes,
// the limits, the tokens and the login cookie (across restarts), the event stream, the state
// object it shares with the MQTT state topic, the history and the metrics,
// against karveld and simulated units.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "mqtt_client.h"
#include "web_fixture.h"

using nlohmann::json;
using web_test::Answer;
using web_test::Client;
using web_test::Request;

namespace {

// Sends hand-built HTTP requests to a running karveld and checks both the answer and what the
// simulated units hold afterwards. start() adds three units, starts the daemon and waits until
// they are online; from then on ask() sends one Request and returns its Answer. No login state is
// carried along by the helpers: a test that needs a token or a cookie puts it into the headers
// itself. What happens without a request, such as the end of a pulse or a unit falling silent, is
// waited for in loops with a fixed number of rounds, so a test fails rather than hangs there.
constexpr int PORT = 8080;

// The host is a parameter because one test has to reach the same port by an address other than
// loopback.
Answer ask(const Request &r, const std::string &host = "127.0.0.1") { return web_test::send(host, PORT, r); }

// Passing headers replaces the default map, it does not add to it. A caller that wants
// Authorization, Cookie or Origin on a JSON body must repeat Content-Type as well.
Request post(const std::string &target, const std::string &body,
             std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}}) {
    return {"POST", target, std::move(headers), body};
}

class ApiTest : public WebFixture {
protected:
    void start(const std::string &web = LOOPBACK) {
        add_three();
        start_daemon(config(web));
        if (!all_online()) FAIL() << "the units did not come online\n" << daemon().output();
    }
    // Until every unit answered once, so that the kinds are known (false after 5 s).
    bool all_online() {
        for (int i = 0; i < 200; ++i) {
            json units = json::parse(
                ask({"GET", "/api/units", {{"Authorization", std::string("Bearer ") + CONTROL_TOKEN}}}).body);
            bool all = units.size() == 3;
            for (const json &u : units) all = all && u["online"] == true;
            if (all) return true;
            usleep(25000);
        }
        return false;
    }
    // A login with token from the address `from`: its answer.
    Answer login_from(boost::asio::io_context &io, const std::string &from, const std::string &token) {
        return Client(io, "127.0.0.1", PORT, from)
            .ask(post("/login", "token=" + token, {{"Content-Type", "application/x-www-form-urlencoded"}}), false);
    }
    // The cookie that a login's answer sets ("karvel_session=..."), and the role it opens.
    static std::string cookie_of(const Answer &login) {
        std::string cookie = login.header("set-cookie");
        return cookie.substr(0, cookie.find(';'));
    }
    std::string role_of(const std::string &cookie) {
        Answer a = ask({"GET", "/api/session", {{"Cookie", cookie}}});
        return a.status == 200 ? json::parse(a.body)["role"].get<std::string>() : "none";
    }
    std::string role_of(const Answer &login) { return role_of(cookie_of(login)); }
    // Until /metrics counts its own connection alone (false after 5 s).
    bool no_other_connection() {
        for (int i = 0; i < 200; ++i) {
            if (ask({"GET", "/metrics"}).body.find("karvel_web_connections 1\n") != std::string::npos) return true;
            usleep(25000);
        }
        return false;
    }
    // Until the unit's confirmed outputs are `value` (false after 5 s).
    bool outputs_become(const std::string &id, int value) {
        for (int i = 0; i < 200; ++i) {
            if (json::parse(ask({"GET", "/api/units/" + id}).body)["outputs"] == value) return true;
            usleep(25000);
        }
        return false;
    }
};

} // namespace

TEST_F(ApiTest, CodesAndLimits) {
    start();
    struct Case {
        const char *what;
        Request request;
        int status;
        const char *reason; // in the error's text
    };
    const std::string big(20 * 1024, 'x');
    const Case cases[] = {
        {"no such path", {"GET", "/nope"}, 404, "no such path"},
        {"wrong method", {"DELETE", "/api/units"}, 405, "GET"},
        {"bad JSON", post("/api/units/pump/channels/1", "{\"state\": on}"), 400, "bad JSON: "},
        {"not an object", post("/api/units/pump/channels/1", "[1]"), 400, "the body must be"},
        {"two commands", post("/api/units/pump/channels/1", "{\"state\":\"on\",\"pulse_ms\":5}"), 400,
         "the body must be"},
        {"bad state", post("/api/units/pump/channels/1", "{\"state\":\"maybe\"}"), 400, "state must be"},
        {"bad pulse", post("/api/units/pump/channels/1", "{\"pulse_ms\":0}"), 400, "pulse_ms"},
        {"pulse not a number", post("/api/units/pump/channels/1", "{\"pulse_ms\":\"500\"}"), 400, "pulse_ms"},
        {"pulse beyond a double", post("/api/units/pump/channels/1", "{\"pulse_ms\": 1e400}"), 400, "out of range"},
        {"pulse of 10,000 digits",
         post("/api/units/pump/channels/1", "{\"pulse_ms\": " + std::string(10000, '9') + "}"), 400, "out of range"},
        {"a deep number", post("/api/units/pump/channels/1", "{\"state\": [[-1e999]]}"), 400, "out of range"},
        {"pulse beyond 64 bits", post("/api/units/pump/channels/1", "{\"pulse_ms\": 18446744073709551617}"), 400,
         "pulse_ms"},
        {"pulse negative", post("/api/units/pump/channels/1", "{\"pulse_ms\": -9223372036854775808}"), 400, "pulse_ms"},
        {"pulse beyond an hour", post("/api/units/pump/channels/1", "{\"pulse_ms\": 3600001}"), 400, "1 to 3600000"},
        {"not JSON", post("/api/units/pump/channels/1", "state=on", {{"Content-Type", "text/plain"}}), 415,
         "application/json"},
        {"channel 8", post("/api/units/pump/channels/8", "{\"state\":\"on\"}"), 404, "1 to 7"},
        {"unknown unit", post("/api/units/attic/channels/1", "{\"state\":\"on\"}"), 404, "no unit attic"},
        {"unknown unit read", {"GET", "/api/units/attic"}, 404, "no unit attic"},
        {"an input", post("/api/units/hall/channels/1", "{\"state\":\"on\"}"), 409, ""},
        {"body too large", post("/api/units/pump/channels/1", big), 413, "body limit"},
        {"header too large", {"GET", "/api/units", {{"X-Filler", big}}}, 431, "header limit"},
        {"target too long", {"GET", "/api/units?" + std::string(3000, 'a')}, 414, "too long"},
        {"bad escape", {"GET", "/api/units/%zz"}, 400, "escape"},
        {"another host name", {"GET", "/api/units", {{"Host", "evil.example:8080"}}}, 421, "loopback host"},
        {"another origin",
         post("/api/units/pump/channels/1", "{\"state\":\"on\"}",
              {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}),
         403, "own origin"},
        {"bad since", {"GET", "/api/history?since=yesterday"}, 400, "since"},
        {"bad limit", {"GET", "/api/history?limit=0"}, 400, "limit"},
        {"bad format", {"GET", "/api/history?format=xml"}, 400, "format"},
    };
    for (const Case &c : cases) {
        Answer a = ask(c.request);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (*c.reason) {
            EXPECT_NE(a.body.find(c.reason), std::string::npos) << c.what << ": " << a.body;
        }
    }
    // The bounds the page takes are those the daemon checks.
    Answer limits = ask({"GET", "/api/limits"});
    ASSERT_EQ(limits.status, 200) << limits.body;
    EXPECT_EQ(json::parse(limits.body), json::parse(R"({"pulse_ms": {"min": 1, "max": 3600000}})"));
    // The answer to an input names the engine's code.
    json input = json::parse(ask(post("/api/units/hall/channels/1", "{\"state\":\"on\"}")).body);
    EXPECT_EQ(input["result_name"], "ENGINE_NOT_A_RELAY");
    EXPECT_FALSE(input["description"].get<std::string>().empty());
    // Nothing above switched anything, nor ended the daemon.
    for (const NamedUnit &u : units()) EXPECT_EQ(u.sim->outputs(), 0) << u.id;
    EXPECT_EQ(ask({"GET", "/healthz"}).status, 200) << daemon().output();
}

// Nothing polls between the first POST and its checks. The answer, the simulator and a fresh GET
// must agree at once, which they could not be relied on to do if the 200 went out before the unit
// had switched.
TEST_F(ApiTest, ASwitchIsAnsweredOnceTheUnitConfirmed) {
    start();
    Answer on = ask(post("/api/units/pump/channels/2", "{\"state\":\"on\"}"));
    ASSERT_EQ(on.status, 200) << on.body;
    json body = json::parse(on.body);
    EXPECT_EQ(body["result"], 0);
    // Channel n is bit n - 1 of the mask: channel 2 gives 1 << 1 = 2.
    EXPECT_EQ(body["outputs"], 2);
    EXPECT_EQ(find("pump")->sim->outputs(), 2);
    EXPECT_EQ(json::parse(ask({"GET", "/api/units/pump"}).body)["outputs"], 2);
    // A pulse: on at once, off again by the engine.
    Answer pulse = ask(post("/api/units/gate/channels/1", "{\"pulse_ms\": 200}"));
    ASSERT_EQ(pulse.status, 200) << pulse.body;
    // The answer to a pulse reports its start: channel 1 is on, so the mask is 1, and the 200 ms
    // have still to run out.
    EXPECT_EQ(json::parse(pulse.body)["outputs"], 1);
    // The daemon's view is waited for first and the simulator read second. Once the daemon reports
    // a confirmed 0 the unit must have it already, so the next check needs no loop.
    EXPECT_TRUE(outputs_become("gate", 0));
    EXPECT_EQ(find("gate")->sim->outputs(), 0);
}

TEST_F(ApiTest, ACommandForAnOfflineUnitFailsAtOnceWithItsCode) {
    start();
    find("gate")->sim->set_pin_fault(karvel_sim::PinFault::Silent());
    bool offline = false;
    // Up to 400 sleeps of 50 ms, 20 s: longer than the other waits, because the daemon has to
    // notice by itself that the unit no longer answers.
    for (int i = 0; i < 400 && !offline; ++i) {
        offline = json::parse(ask({"GET", "/api/units/gate"}).body)["online"] == false;
        if (!offline) usleep(50000);
    }
    // The command must not go out earlier, or it would be tried on a unit still held to be online
    // and the 503 would prove nothing.
    ASSERT_TRUE(offline);
    Answer a = ask(post("/api/units/gate/channels/1", "{\"state\":\"on\"}"));
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(json::parse(a.body)["result_name"], "ENGINE_UNIT_OFFLINE");
    json gate = json::parse(ask({"GET", "/api/units/gate"}).body);
    EXPECT_NE(gate["result"], 0);
    // rfind with position 0 looks at the start only, so this is a prefix test. Which ERR_ code
    // ended the connection is left open.
    EXPECT_EQ(gate["result_name"].get<std::string>().rfind("ERR_", 0), 0u);
    // The label is built from the code the API just reported, so the metric and the unit's state
    // must name the same one. The closing newline keeps a count such as 10 from matching.
    std::string lost = "karvel_unit_lost_total{code=\"" + gate["result_name"].get<std::string>() + "\"} 1\n";
    EXPECT_NE(ask({"GET", "/metrics"}).body.find(lost), std::string::npos) << lost;
}

TEST_F(ApiTest, TheStateTopicAndTheApiGiveOneStateObjectWithTheMac) {
    add_three();
    start_broker();
    MqttClient mqtt("127.0.0.1", 1883);
    ASSERT_TRUE(mqtt.wait_connected());
    ASSERT_TRUE(mqtt.subscribe("karvel/+/state"));
    std::string text = config(LOOPBACK);
    const std::string off = "[mqtt]\nenabled = false\n";
    text.replace(text.find(off), off.size(), "[mqtt]\nurl = \"mqtt://127.0.0.1:1883\"\n");
    start_daemon(text);
    for (const NamedUnit &u : units()) {
        // Units given by IP: the MAC from the host's neighbour table, in
        // both (the table is read beside the loop: a state without it may
        // come first).
        auto m = mqtt.wait_for("karvel/" + u.id + "/state", [&](const std::string &p) {
            return !p.empty() && json::parse(p)["mac"] == mac_for(u.ip);
        });
        ASSERT_TRUE(m) << daemon().output();
        json topic = json::parse(m->payload), api = json::parse(ask({"GET", "/api/units/" + u.id}).body);
        for (const auto &[key, value] : topic.items()) {
            // Which daemon published it: the topic's reader needs it, the API's knows it.
            if (key == "bridge") continue;
            ASSERT_TRUE(api.contains(key)) << u.id << ": " << key;
            // These move on with every exchange.
            if (key == "time" || key == "last_seen" || key == "rtt_us" || key == "seq") continue;
            EXPECT_EQ(api[key], value) << u.id << ": " << key;
        }
    }
}

TEST_F(ApiTest, AnOfflineUnitSaysWhyInWords) {
    add_three();
    // Nothing listens on the host's own address; no network holds 10.99.0.0/16.
    start_daemon(config(LOOPBACK) + unit_section("shed", "192.168.50.1") + unit_section("far", "10.99.0.1"));
    const struct {
        const char *unit, *name, *reason;
    } cases[] = {
        {"shed", "ERR_SENDERR", "connection refused, or no unit at the address"},
        {"far", "ERR_CONNECT", "no route to the unit"},
        {"hall", "OK", ""},
    };
    for (const auto &c : cases) {
        json unit;
        for (int i = 0; i < 200; ++i) {
            unit = json::parse(ask({"GET", std::string("/api/units/") + c.unit}).body);
            if (unit["result_name"] == c.name) break;
            usleep(25000);
        }
        EXPECT_EQ(unit["result_name"], c.name) << unit.dump();
        EXPECT_EQ(unit["reason"], c.reason) << c.unit;
        EXPECT_EQ(unit["known"], std::string(c.name) == "OK") << c.unit;
    }
    // The history's rows say it too.
    json rows;
    for (int i = 0; i < 200 && rows.empty(); ++i) {
        rows = json::parse(ask({"GET", "/api/history?unit=far"}).body);
        if (rows.empty()) usleep(25000);
    }
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["kind"], "availability_changed");
    EXPECT_EQ(rows[0]["reason"], "no route to the unit");
}

TEST_F(ApiTest, TokensRolesAndTheLoginCookie) {
    start(LOOPBACK + token_lines());
    const std::string control = std::string("Bearer ") + CONTROL_TOKEN;
    const std::string readonly = std::string("Bearer ") + READONLY_TOKEN;
    const std::string on = "{\"state\":\"on\"}";
    struct Case {
        const char *what;
        Request request;
        int status;
    };
    const Case cases[] = {
        {"no token", {"GET", "/api/units"}, 401},
        {"no token, metrics", {"GET", "/metrics"}, 401},
        {"no token, the page", {"GET", "/"}, 303},
        {"no token, the login form", {"GET", "/login"}, 200},
        {"a wrong token", {"GET", "/api/units", {{"Authorization", "Bearer not-it"}}}, 401},
        {"a token's prefix", {"GET", "/api/units", {{"Authorization", control.substr(0, control.size() - 1)}}}, 401},
        {"another scheme", {"GET", "/api/units", {{"Authorization", std::string("Basic ") + CONTROL_TOKEN}}}, 401},
        {"read-only reads", {"GET", "/api/units", {{"Authorization", readonly}}}, 200},
        {"read-only switches",
         post("/api/units/pump/channels/1", on, {{"Content-Type", "application/json"}, {"Authorization", readonly}}),
         403},
        {"control switches",
         post("/api/units/pump/channels/1", on, {{"Content-Type", "application/json"}, {"Authorization", control}}),
         200},
    };
    for (const Case &c : cases) {
        Answer a = ask(c.request);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (c.status == 401) {
            EXPECT_EQ(a.header("www-authenticate"), "Bearer realm=\"karveld\"") << c.what;
        }
    }
    EXPECT_EQ(find("pump")->sim->outputs(), 1);

    // A liveness probe needs no token and then says only that the daemon runs
    // (from an address of its own, so that its wrong token does not add to
    // the throttle's count of this one).
    const struct {
        const char *what;
        std::map<std::string, std::string> headers;
        json body;
    } health[] = {
        {"no token", {}, json{{"status", "ok"}}},
        {"a wrong token", {{"Authorization", "Bearer not-it"}}, json{{"status", "ok"}}},
        {"read-only", {{"Authorization", readonly}}, json{{"status", "ok"}, {"units", 3}, {"online", 3}}},
    };
    for (const auto &h : health) {
        Answer a = web_test::send("127.0.0.1", PORT, {"GET", "/healthz", h.headers}, "127.0.0.9");
        EXPECT_EQ(a.status, 200) << h.what;
        EXPECT_EQ(json::parse(a.body), h.body) << h.what;
    }

    // The login form gives a cookie that scripts can't read and other sites can't send.
    Answer wrong = ask(post("/login", "token=nope", {{"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(wrong.status, 303);
    EXPECT_EQ(wrong.header("location"), "/login?failed");
    EXPECT_EQ(wrong.header("set-cookie"), "");
    Answer login =
        ask(post("/login", std::string("token=") + CONTROL_TOKEN,
                 {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", "http://127.0.0.1:8080"}}));
    ASSERT_EQ(login.status, 303);
    std::string cookie = login.header("set-cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find(CONTROL_TOKEN), std::string::npos) << "the token itself is the cookie";
    std::string session = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(ask({"GET", "/api/units", {{"Cookie", session}}}).status, 200);
    const std::string off = "{\"state\":\"off\"}";
    EXPECT_EQ(ask(post("/api/units/pump/channels/1", off, {{"Content-Type", "application/json"}, {"Cookie", session}}))
                  .status,
              403)
        << "a cookie without an origin";
    EXPECT_EQ(ask(post("/api/units/pump/channels/1", off,
                       {{"Content-Type", "application/json"}, {"Cookie", session}, {"Origin", "http://evil.example"}}))
                  .status,
              403);
    EXPECT_EQ(find("pump")->sim->outputs(), 1);
    EXPECT_EQ(
        ask(post("/api/units/pump/channels/1", off,
                 {{"Content-Type", "application/json"}, {"Cookie", session}, {"Origin", "http://127.0.0.1:8080"}}))
            .status,
        200);
    EXPECT_EQ(find("pump")->sim->outputs(), 0);
    // Logged out, the cookie opens nothing.
    ask(post("/logout", "", {{"Cookie", session}, {"Origin", "http://127.0.0.1:8080"}}));
    EXPECT_EQ(ask({"GET", "/api/units", {{"Cookie", session}}}).status, 401);

    std::string log = daemon().output();
    EXPECT_NE(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find(CONTROL_TOKEN), std::string::npos) << log;
    EXPECT_EQ(log.find(READONLY_TOKEN), std::string::npos) << log;
}

TEST_F(ApiTest, BeyondLoopbackOnlyWithAToken) {
    add_three();
    // The listen address is the same as in the second half, so token_lines() is the one difference
    // between the refusal and the start.
    std::string path = write_file("open.toml", config("[web]\nlisten = \"0.0.0.0:8080\"\n"));
    auto run = run_karveld({"--config", path});
    EXPECT_EQ(run.status, 2); // a bad configuration, caught before anything starts
    EXPECT_NE(run.output.find("needs token_file"), std::string::npos) << run.output;
    // With a token it listens, and answers nothing without it.
    start_daemon(config("[web]\nlisten = \"0.0.0.0:8080\"\n" + token_lines()));
    // The wildcard address listens on each interface, and the request takes a non-loopback one on
    // purpose. The read-only token is enough for the read that follows.
    EXPECT_EQ(ask({"GET", "/api/units"}, "192.168.50.1").status, 401);
    EXPECT_EQ(
        ask({"GET", "/api/units", {{"Authorization", std::string("Bearer ") + READONLY_TOKEN}}}, "192.168.50.1").status,
        200);
}

TEST_F(ApiTest, TheEventStreamGivesASnapshotThenEventsAndPings) {
    start();
    web_test::EventStream stream("127.0.0.1", PORT);
    EXPECT_NE(stream.head().find("200 OK"), std::string::npos) << stream.head();
    EXPECT_NE(stream.head().find("text/event-stream"), std::string::npos);
    auto first = stream.next();
    ASSERT_EQ(first.name, "snapshot");
    json snapshot = json::parse(first.data);
    ASSERT_EQ(snapshot["units"].size(), 3u);
    EXPECT_EQ(snapshot["units"][0]["name"], "Hall I/O");
    EXPECT_EQ(snapshot["units"][0]["channels"][0], "Door");
    EXPECT_EQ(snapshot["units"][0]["kinds"][0], "photocoupler");
    // No token is configured here, and a loopback client then has the control role.
    EXPECT_EQ(snapshot["role"], "control");

    // Changed only after the snapshot was read, so the new input has to arrive as an event and
    // cannot already be part of the snapshot.
    find("hall")->sim->set_inputs(1);
    bool input = false, ping = false;
    // A ping comes within 10 s (every 5 s); the input's event long before.
    for (int i = 0; i < 100 && !(input && ping); ++i) {
        auto e = stream.next();
        ASSERT_FALSE(e.name.empty());
        if (e.name == "ping") ping = true;
        if (e.name != "unit") continue;
        json ev = json::parse(e.data);
        if (ev["kind"] == "inputs_changed" && ev["unit"] == "hall") {
            EXPECT_EQ(ev["new_bits"], 1);
            // new_bits is a mask while changed lists channel numbers: bit 0 set is mask 1 and
            // channel 1.
            EXPECT_EQ(ev["changed"], json::array({1}));
            EXPECT_EQ(ev["state"]["inputs"], 1);
            input = true;
        }
    }
    EXPECT_TRUE(input);
    EXPECT_TRUE(ping);
}

TEST_F(ApiTest, HistoryMetricsAndHealth) {
    start();
    ASSERT_EQ(ask(post("/api/units/pump/channels/3", "{\"state\":\"on\"}")).status, 200);
    find("hall")->sim->set_inputs(1);
    json rows;
    for (int i = 0; i < 200; ++i) {
        rows = json::parse(ask({"GET", "/api/history?unit=hall&limit=50"}).body);
        if (!rows.empty() && rows.back()["kind"] == "inputs_changed") break;
        usleep(25000);
    }
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()["kind"], "inputs_changed");
    for (const json &r : rows) EXPECT_EQ(r["unit"], "hall");
    json pump = json::parse(ask({"GET", "/api/history?unit=pump"}).body);
    bool confirmed = false;
    for (const json &r : pump) {
        if (r["kind"] == "outputs_confirmed" && r["new_bits"] == 4) {
            confirmed = true;
            EXPECT_EQ(r["source"], "web:control") << r.dump();
        } else {
            EXPECT_TRUE(r["source"].is_null()) << r.dump();
        }
    }
    EXPECT_TRUE(confirmed) << pump.dump();
    EXPECT_EQ(json::parse(ask({"GET", "/api/units/pump"}).body)["source"], "web:control");
    // Outside text is a value, never SQL.
    EXPECT_EQ(ask({"GET", "/api/history?unit=hall%27%20OR%20%271%27%3D%271"}).body, "[]");

    Answer csv = ask({"GET", "/api/history?format=csv&unit=pump"});
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.body.rfind("time,unit,seq,kind,", 0), 0u) << csv.body;
    EXPECT_NE(csv.body.find(",pump,"), std::string::npos);
    EXPECT_NE(csv.body.find(",outputs_confirmed,"), std::string::npos);
    EXPECT_NE(csv.body.find(",code_name,source\r\n"), std::string::npos) << csv.body;
    EXPECT_NE(csv.body.find(",OK,web:control\r\n"), std::string::npos) << csv.body;

    Answer metrics = ask({"GET", "/metrics"});
    EXPECT_EQ(metrics.status, 200);
    for (const char *line :
         {"karvel_units 3\n", "karvel_units_online 3\n", "karvel_unit_online{unit=\"pump\"} 1\n",
          "karvel_web_commands_total{result=\"OK\"} 1\n", "karvel_web_command_duration_seconds_count 1\n",
          "# TYPE karvel_web_command_duration_seconds histogram\n"})
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line;
    json health = json::parse(ask({"GET", "/healthz"}).body);
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["online"], 3);
}

TEST_F(ApiTest, UnitsGoOnWhileTheHistoryCannotBeWritten) {
    start();
    // Another writer holds the database: karveld's writes fail while it does.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(history_path().c_str(), &other), SQLITE_OK);
    // The store may be setting its file up or writing: wait for it, as a writer would.
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // More events than a batch: the one that fills it is written from the
    // engine's event, and its failure must not end the unit's loop.
    constexpr int COMMANDS = 600;
    for (int i = 0; i < COMMANDS; ++i) {
        Answer a = ask(post("/api/units/pump/channels/3", i % 2 ? "{\"state\":\"off\"}" : "{\"state\":\"on\"}"));
        ASSERT_EQ(a.status, 200) << i << ": " << a.body << daemon().output();
    }
    find("hall")->sim->set_inputs(1);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = json::parse(ask({"GET", "/api/units/hall"}).body)["inputs"] == 1;
        if (!seen) usleep(25000);
    }
    EXPECT_TRUE(seen) << "hall is no longer polled";
    // The write gives up once SQLite's wait for the lock is over, on the
    // history's own thread.
    Answer metrics;
    for (int i = 0; i < 200; ++i) {
        metrics = ask({"GET", "/metrics"});
        if (metrics.body.find("karvel_history_failing 1\n") != std::string::npos) break;
        usleep(25000);
    }
    EXPECT_NE(metrics.body.find("karvel_history_failing 1\n"), std::string::npos) << metrics.body;
    EXPECT_EQ(metrics.body.find("karvel_history_write_failures_total 0\n"), std::string::npos);

    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    bool writing = false;
    for (int i = 0; i < 200 && !writing; ++i) {
        writing = ask({"GET", "/metrics"}).body.find("karvel_history_failing 0\n") != std::string::npos;
        if (!writing) usleep(25000);
    }
    ASSERT_TRUE(writing) << daemon().output();
    // Nothing was dropped: the queue held every row until it could be written.
    EXPECT_NE(ask({"GET", "/metrics"}).body.find("karvel_history_rows_dropped_total 0\n"), std::string::npos);
    json pump = json::parse(ask({"GET", "/api/history?unit=pump&limit=10000"}).body);
    EXPECT_GE(std::count_if(pump.begin(), pump.end(), [](const json &r) { return r["kind"] == "outputs_confirmed"; }),
              COMMANDS);
    const std::string output = daemon().output();
    EXPECT_NE(output.find("history: cannot write to"), std::string::npos) << output;
    EXPECT_NE(output.find("history: writing to"), std::string::npos) << output;
    EXPECT_EQ(output.find("stopped"), std::string::npos) << output;
}

// Refusals a client can repeat at will are folded into one line and a
// count (wrong tokens and logins have the throttle's own lines).
TEST_F(ApiTest, RepeatedRefusalsFoldIntoOneLineAndACount) {
    start(LOOPBACK + token_lines());
    constexpr int TIMES = 200;
    const std::string control = std::string("Bearer ") + CONTROL_TOKEN;
    for (int i = 0; i < TIMES; ++i)
        EXPECT_EQ(ask(post("/api/units/hall/channels/1", "{\"state\":\"on\"}",
                           {{"Content-Type", "application/json"},
                            {"Authorization", control},
                            {"Origin", "http://elsewhere.example"}}))
                      .status,
                  403);
    EXPECT_EQ(daemon().count("refused a cross-origin POST from 127.0.0.1"), 1) << daemon().output();
    // A stop writes the count of the window still open.
    EXPECT_EQ(daemon().stop(), 0);
    const std::string more = " … and " + std::to_string(TIMES - 1) + " more like it in the last 10 s";
    EXPECT_EQ(daemon().count("more like it"), 1) << daemon().output();
    EXPECT_NE(daemon().output().find(more), std::string::npos) << daemon().output();
}

TEST_F(ApiTest, ConnectionsBeyondTheBoundsAreClosedAtOnce) {
    start(LOOPBACK + "max_connections = 6\nmax_connections_per_peer = 4\n");
    ASSERT_TRUE(no_other_connection());
    boost::asio::io_context io;
    std::vector<std::unique_ptr<Client>> held;
    // Five from one address: four served, the fifth closed; then three from
    // another: two served (six in all), the third closed.
    struct Step {
        const char *from;
        int count, served;
    };
    for (Step step : {Step{"127.0.0.2", 5, 4}, Step{"127.0.0.3", 3, 2}}) {
        std::vector<std::unique_ptr<Client>> opened;
        for (int i = 0; i < step.count; ++i)
            opened.push_back(std::make_unique<Client>(io, "127.0.0.1", PORT, step.from));
        for (int i = 0; i < step.count; ++i)
            EXPECT_EQ(opened[i]->ask({"GET", "/healthz"}).status, i < step.served ? 200 : 0) << step.from << " #" << i;
        for (int i = 0; i < step.served; ++i) held.push_back(std::move(opened[i]));
    }
    // One gone makes room for another.
    held.erase(held.begin());
    bool again = false;
    for (int i = 0; i < 200 && !again; ++i) {
        Client c(io, "127.0.0.1", PORT, "127.0.0.4");
        again = c.ask({"GET", "/healthz"}, false).status == 200;
        if (!again) usleep(25000);
    }
    EXPECT_TRUE(again);
    EXPECT_EQ(daemon().count("connections open; closing new ones"), 1) << daemon().output();
    EXPECT_EQ(daemon().count("connections open from 127.0.0.2; closing its new ones"), 1) << daemon().output();
    EXPECT_NE(ask({"GET", "/metrics"}).body.find("karvel_web_connections_refused_total "), std::string::npos);

    // A new bound holds from the reload on.
    held.clear();
    ASSERT_TRUE(daemon().reload(config(LOOPBACK + "max_connections = 6\nmax_connections_per_peer = 1\n")));
    ASSERT_TRUE(no_other_connection());
    Client first(io, "127.0.0.1", PORT, "127.0.0.5"), second(io, "127.0.0.1", PORT, "127.0.0.5");
    EXPECT_EQ(first.ask({"GET", "/healthz"}).status, 200);
    EXPECT_EQ(second.ask({"GET", "/healthz"}).status, 0);
}

TEST_F(ApiTest, IdleConnectionsLeaveTheUnitsTheirDescriptors) {
    add_three();
    std::string path = write_file("karveld.toml", config(LOOPBACK));
    // The soft limit as low as the hard one, so that karveld can't raise it.
    LoggedProcess d({"prlimit", "--nofile=200:200", KARVELD_PATH, "--config", path});
    ASSERT_TRUE(d.wait_for("started as")) << d.output();
    ASSERT_TRUE(all_online()) << d.output();
    std::string log = d.output();
    std::size_t at = log.find("web: at most ");
    ASSERT_NE(at, std::string::npos) << log;
    std::size_t cap = std::stoul(log.substr(at + 13));
    EXPECT_GT(cap, 0u);
    EXPECT_LT(cap, 150u) << "the units' descriptors are kept back";

    boost::asio::io_context io;
    std::vector<std::unique_ptr<Client>> idle;
    // Hundreds of idle connections from one address: all but 32 closed at
    // once; this address is still served, and so are the units.
    for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Client>(io, "127.0.0.1", PORT, "127.0.0.2"));
    Answer health = ask({"GET", "/healthz"});
    ASSERT_EQ(health.status, 200) << d.output();
    EXPECT_EQ(json::parse(health.body)["online"], 3);
    EXPECT_EQ(ask(post("/api/units/pump/channels/1", "{\"state\":\"on\"}")).status, 200);
    EXPECT_EQ(find("pump")->sim->outputs(), 1);

    // From enough addresses to reach the cap: the web then takes no more,
    // and the units are still polled (their events reach the history).
    for (std::size_t a = 3; 32 * (a - 3) < cap + 32; ++a)
        for (int i = 0; i < 32; ++i)
            idle.push_back(std::make_unique<Client>(io, "127.0.0.1", PORT, "127.0.0." + std::to_string(a)));
    EXPECT_EQ(Client(io, "127.0.0.1", PORT).ask({"GET", "/healthz"}, false, std::chrono::seconds(5)).status, 0);
    find("hall")->sim->set_inputs(1);
    EXPECT_TRUE(history_holds("inputs_changed"));

    idle.clear();
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
        served = ask({"GET", "/healthz"}).status == 200;
        if (!served) usleep(25000);
    }
    EXPECT_TRUE(served);
    // No unit lost, and a line per bound reached, not one per connection
    // nor a flood of failed accepts.
    EXPECT_EQ(d.count("is offline"), 0) << d.output();
    EXPECT_LE(d.count("\n"), 30) << d.output();
    EXPECT_EQ(d.stop(), 0) << d.output();
}

TEST_F(ApiTest, ReadOnlyLoginsNeverEndAControlSession) {
    start(LOOPBACK + token_lines());
    boost::asio::io_context io;
    Answer control = login_from(io, "127.0.0.2", CONTROL_TOKEN);
    Answer readonly = login_from(io, "127.0.0.2", READONLY_TOKEN);
    ASSERT_EQ(role_of(control), "control");
    ASSERT_EQ(role_of(readonly), "readonly");
    // Many logins from one address end that address's own sessions.
    for (int i = 0; i < 40; ++i) login_from(io, "127.0.0.3", READONLY_TOKEN);
    EXPECT_EQ(role_of(readonly), "readonly");
    // More read-only logins than the role's bound, from many addresses:
    // the oldest read-only session goes, the control session stays.
    for (int a = 4; a < 44; ++a)
        for (int i = 0; i < 28; ++i) login_from(io, "127.0.0." + std::to_string(a), READONLY_TOKEN);
    EXPECT_EQ(role_of(readonly), "none");
    EXPECT_EQ(role_of(control), "control");
}

TEST_F(ApiTest, WrongTokensAreThrottledByAddress) {
    start(LOOPBACK + token_lines());
    boost::asio::io_context io;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login_from(io, "127.0.0.2", "wrong").header("location"), "/login?failed");
    // Now even the right token is refused from there, by the form or as a bearer.
    Answer blocked = login_from(io, "127.0.0.2", CONTROL_TOKEN);
    EXPECT_EQ(blocked.status, 429) << blocked.body;
    int retry = std::atoi(blocked.header("retry-after").c_str());
    EXPECT_TRUE(retry > 0 && retry <= 60) << blocked.header("retry-after");
    const Request bearer{"GET", "/api/units", {{"Authorization", std::string("Bearer ") + CONTROL_TOKEN}}};
    EXPECT_EQ(Client(io, "127.0.0.1", PORT, "127.0.0.2").ask(bearer, false).status, 429);
    // Other addresses are not.
    EXPECT_EQ(Client(io, "127.0.0.1", PORT, "127.0.0.3").ask(bearer, false).status, 200);
    EXPECT_EQ(role_of(login_from(io, "127.0.0.3", CONTROL_TOKEN)), "control");
    // A line for the window and one for the block, not one per try.
    EXPECT_EQ(daemon().count("refused a login from 127.0.0.2"), 1) << daemon().output();
    EXPECT_EQ(daemon().count("wrong tokens from 127.0.0.2 within a minute; refusing its logins for 60 s"), 1)
        << daemon().output();
}

// The daemon's own figures beside the web's: the broker's connection as
// the MQTT room knows it, and the commands of every room by source and
// result, refused ones too.
TEST_F(ApiTest, MetricsShowTheBrokerAndTheCommandsBySource) {
    add_three();
    Broker &broker = start_broker();
    start_daemon(config(LOOPBACK, "[mqtt]\nurl = \"" + broker.url() + "\"\n"));
    auto metrics_show = [&](const std::vector<std::string> &lines) {
        std::string body;
        for (int i = 0; i < 400; ++i) {
            body = ask({"GET", "/metrics"}).body;
            bool all = true;
            for (const std::string &l : lines) all = all && body.find(l) != std::string::npos;
            if (all) return true;
            usleep(25000);
        }
        ADD_FAILURE() << body;
        return false;
    };
    ASSERT_TRUE(metrics_show({"karveld_mqtt_connected 1\n", "karveld_mqtt_connection_losses_total 0\n"}))
        << daemon().output();
    ASSERT_TRUE(outputs_become("pump", 0));
    ASSERT_EQ(ask(post("/api/units/pump/channels/2", "{\"state\":\"on\"}")).status, 200);
    MqttClient mqtt("127.0.0.1", 1883);
    ASSERT_TRUE(mqtt.wait_connected());
    // Published after the daemon subscribed to the command topics.
    ASSERT_TRUE(mqtt.subscribe("#"));
    ASSERT_TRUE(mqtt.wait_for("karvel/pump/availability", "online"));
    mqtt.publish("karvel/pump/channel/3/set", "ON");
    mqtt.publish("karvel/pump/channel/3/set", "MAYBE");
    EXPECT_TRUE(metrics_show({"karveld_commands_total{source=\"web:control\",result=\"OK\"} 1\n",
                              "karveld_commands_total{source=\"mqtt\",result=\"OK\"} 1\n",
                              "karveld_commands_total{source=\"mqtt\",result=\"ENGINE_BAD_ARGUMENT\"} 1\n",
                              "karvel_web_commands_total{result=\"OK\"} 1\n"}));
    broker.stop();
    EXPECT_TRUE(metrics_show({"karveld_mqtt_connected 0\n", "karveld_mqtt_connection_losses_total 1\n"}));
}

TEST_F(ApiTest, LoginSessionsOutliveARestartButNotTheirTokens) {
    const std::string web = LOOPBACK + token_lines();
    start(web);
    auto restart = [&](const std::string &with) {
        EXPECT_EQ(daemon().stop(), 0) << daemon().output();
        start_daemon(config(with));
    };
    boost::asio::io_context io;
    const std::string control = cookie_of(login_from(io, "127.0.0.2", CONTROL_TOKEN));
    const std::string readonly = cookie_of(login_from(io, "127.0.0.2", READONLY_TOKEN));
    const std::string ended = cookie_of(login_from(io, "127.0.0.2", CONTROL_TOKEN));
    ask(post("/logout", "", {{"Cookie", ended}, {"Origin", "http://127.0.0.1:8080"}}));
    std::vector<std::string> full; // one address at its bound
    for (std::size_t i = 0; i < 32; ++i) full.push_back(cookie_of(login_from(io, "127.0.0.3", READONLY_TOKEN)));

    restart(web);
    EXPECT_EQ(role_of(control), "control");
    EXPECT_EQ(role_of(readonly), "readonly");
    EXPECT_EQ(role_of(ended), "none");
    // The address's bound counts the sessions that came back.
    login_from(io, "127.0.0.3", READONLY_TOKEN);
    EXPECT_EQ(role_of(full[0]), "none");
    EXPECT_EQ(role_of(full[1]), "readonly");

    // The files hold neither a cookie nor a token.
    EXPECT_EQ(daemon().stop(), 0) << daemon().output();
    std::string bytes;
    for (const auto &f : std::filesystem::directory_iterator(state_dir())) {
        std::ifstream in(f.path(), std::ios::binary);
        bytes += std::string(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(bytes.empty());
    for (const std::string &cookie : std::vector<std::string>{control, readonly, full[1]})
        EXPECT_EQ(bytes.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << cookie;
    EXPECT_EQ(bytes.find(CONTROL_TOKEN), std::string::npos);
    EXPECT_EQ(bytes.find(READONLY_TOKEN), std::string::npos);

    // Read-only sessions past their expiry (as if 12 h went by) stay behind,
    // and a row that makes no sense stops nothing.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((state_dir() + "/state.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE state SET value = json_set(value, '$.expires_us', 1) WHERE kind = 'web.sessions'"
                           " AND json_extract(value, '$.role') = 'readonly'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_GT(sqlite3_changes(db), 0);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO state VALUES ('test', 'web.sessions', 'garbled', '{\"role\": 7')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    start_daemon(config(web));
    EXPECT_EQ(role_of(readonly), "none");
    EXPECT_EQ(role_of(full[1]), "none");
    EXPECT_EQ(role_of(control), "control");

    // A rotated control token and a removed read-only one end their sessions.
    const std::string again = cookie_of(login_from(io, "127.0.0.2", READONLY_TOKEN));
    ASSERT_EQ(role_of(again), "readonly");
    write_file("token", "rotated-control-token-0123456789abcdef\n");
    restart(LOOPBACK + "token_file = \"" + dir() + "/token\"\n");
    EXPECT_EQ(role_of(control), "none");
    EXPECT_EQ(role_of(again), "none");
}
