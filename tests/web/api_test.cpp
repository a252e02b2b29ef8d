// The web room's interface without a browser: the answers and their codes,
// the limits, the tokens and the login cookie, the event stream, the
// history and the metrics, against karveld and simulated units.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "mqtt_client.h"
#include "web_fixture.h"

using nlohmann::json;
using web_test::Answer;
using web_test::Request;

namespace {

constexpr int PORT = 8080;

Answer ask(const Request &r, const std::string &host = "127.0.0.1") { return web_test::send(host, PORT, r); }

Request post(const std::string &target, const std::string &body,
             std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}}) {
    return {"POST", target, std::move(headers), body};
}

class ApiTest : public WebFixture {
protected:
    void start(const std::string &web = LOOPBACK) {
        add_three();
        start_daemon(config(web));
        // Every unit answered once, so the kinds are known.
        for (int i = 0; i < 200; ++i) {
            json units = json::parse(
                ask({"GET", "/api/units", {{"Authorization", std::string("Bearer ") + CONTROL_TOKEN}}}).body);
            bool all = units.size() == 3;
            for (const json &u : units) all = all && u["online"] == true;
            if (all) return;
            usleep(25000);
        }
        FAIL() << "the units did not come online\n" << daemon().output();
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
    // The answer to an input names the engine's code.
    json input = json::parse(ask(post("/api/units/hall/channels/1", "{\"state\":\"on\"}")).body);
    EXPECT_EQ(input["result_name"], "ENGINE_NOT_A_RELAY");
    EXPECT_FALSE(input["description"].get<std::string>().empty());
    // Nothing above switched anything.
    for (const NamedUnit &u : units()) EXPECT_EQ(u.sim->outputs(), 0) << u.id;
}

TEST_F(ApiTest, ASwitchIsAnsweredOnceTheUnitConfirmed) {
    start();
    Answer on = ask(post("/api/units/pump/channels/2", "{\"state\":\"on\"}"));
    ASSERT_EQ(on.status, 200) << on.body;
    json body = json::parse(on.body);
    EXPECT_EQ(body["result"], 0);
    EXPECT_EQ(body["outputs"], 2);
    EXPECT_EQ(find("pump")->sim->outputs(), 2);
    EXPECT_EQ(json::parse(ask({"GET", "/api/units/pump"}).body)["outputs"], 2);
    // A pulse: on at once, off again by the engine.
    Answer pulse = ask(post("/api/units/gate/channels/1", "{\"pulse_ms\": 200}"));
    ASSERT_EQ(pulse.status, 200) << pulse.body;
    EXPECT_EQ(json::parse(pulse.body)["outputs"], 1);
    EXPECT_TRUE(outputs_become("gate", 0));
    EXPECT_EQ(find("gate")->sim->outputs(), 0);
}

TEST_F(ApiTest, ACommandForAnOfflineUnitFailsAtOnceWithItsCode) {
    start();
    find("gate")->sim->set_pin_fault(karvel_sim::PinFault::Silent());
    bool offline = false;
    for (int i = 0; i < 400 && !offline; ++i) {
        offline = json::parse(ask({"GET", "/api/units/gate"}).body)["online"] == false;
        if (!offline) usleep(50000);
    }
    ASSERT_TRUE(offline);
    Answer a = ask(post("/api/units/gate/channels/1", "{\"state\":\"on\"}"));
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(json::parse(a.body)["result_name"], "ENGINE_UNIT_OFFLINE");
    json gate = json::parse(ask({"GET", "/api/units/gate"}).body);
    EXPECT_NE(gate["result"], 0);
    EXPECT_EQ(gate["result_name"].get<std::string>().rfind("ERR_", 0), 0u);
    std::string lost = "karvel_unit_lost_total{code=\"" + gate["result_name"].get<std::string>() + "\"} 1\n";
    EXPECT_NE(ask({"GET", "/metrics"}).body.find(lost), std::string::npos) << lost;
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
        {"no token, health", {"GET", "/healthz"}, 401},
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
    std::string path = write_file("open.toml", config("[web]\nlisten = \"0.0.0.0:8080\"\n"));
    auto run = run_karveld({"--config", path});
    EXPECT_EQ(run.status, 2); // a bad configuration, caught before anything starts
    EXPECT_NE(run.output.find("needs token_file"), std::string::npos) << run.output;
    // With a token it listens, and answers nothing without it.
    start_daemon(config("[web]\nlisten = \"0.0.0.0:8080\"\n" + token_lines()));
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
    EXPECT_EQ(snapshot["role"], "control");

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
