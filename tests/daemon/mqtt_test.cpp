// karveld on a real mosquitto broker with simulated units: the topic
// tree, commands, Home Assistant's discovery, the will, reconnects,
// reloads and the failsafe.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "daemon_fixture.h"
#include "group_breach.h"
#include "mqtt_client.h"

using nlohmann::json;

namespace {

// The fenced block of a markdown file that holds the line `marker`, its
// lines as they would be in a file of their own (the indentation of a
// list item taken off).
std::string fenced_block(const std::string &path, const std::string &marker) {
    std::ifstream in(path);
    std::vector<std::string> block;
    bool inside = false, found = false;
    for (std::string line; std::getline(in, line);) {
        std::string text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (text.rfind("```", 0) == 0) {
            if (inside && found) break;
            inside = !inside;
            block.clear();
            continue;
        }
        if (!inside) continue;
        found = found || text == marker;
        block.push_back(text);
    }
    std::string out;
    if (found)
        for (const std::string &l : block) out += l + "\n";
    return out;
}

[[maybe_unused]] bool json_has(const std::string &payload, const char *key, const json &value) {
    json j = json::parse(payload, nullptr, false);
    return j.is_object() && j.contains(key) && j[key] == value;
}

} // namespace

namespace {
// The gate of the channel behaviours: inputs 1-3, a cover on relays 4 and
// 5 with its limits on 2 and 3, a lamp and a horn interlocked on 6 and 7.
const std::string GATE_UNIT = "interlock = [[6, 7]]\ninterlock_wait_ms = 200\n";
const std::string GATE_COVER =
    "[[cover]]\nid = \"gate\"\nunit = \"gate\"\nopen = 4\nclose = 5\ntravel_ms = 2000\nopen_limit = 2\n"
    "closed_limit = 3\n";
} // namespace

class Mqtt : public DaemonFixture {
protected:
    // A client of the test's broker that sees every topic.
    MqttClient &watch(int port = 1883) {
        clients_.push_back(std::make_unique<MqttClient>("127.0.0.1", port));
        MqttClient &c = *clients_.back();
        EXPECT_TRUE(c.wait_connected());
        EXPECT_TRUE(c.subscribe("#"));
        return c;
    }
    // The daemon with one relay unit "u1" at .10, every topic watched.
    MqttClient &start_one_unit(const std::string &unit_more = "", const std::string &mqtt_more = "") {
        add_unit("192.168.50.10");
        start_broker();
        MqttClient &c = watch();
        start_daemon(mqtt_section("test", "", mqtt_more) + unit_section("u1", "192.168.50.10", unit_more));
        EXPECT_TRUE(c.wait_for("karvel/u1/availability", "online")) << daemon().output();
        return c;
    }

    // The daemon with the gate unit at .10 (GATE_UNIT, and `more` after
    // it), every topic watched, once the unit is online.
    MqttClient &start_gate(const std::string &more = GATE_COVER) {
        add_unit("192.168.50.10", 3);
        start_broker();
        MqttClient &c = watch();
        start_daemon(mqtt_section() + unit_section("gate", "192.168.50.10", GATE_UNIT) + more);
        EXPECT_TRUE(c.wait_for("karvel/gate/availability", "online")) << daemon().output();
        return c;
    }

    std::vector<std::unique_ptr<MqttClient>> clients_;
};

TEST_F(Mqtt, TheBridgeIsOnlineAndSaysOfflineBeforeACleanStop) {
    start_broker();
    MqttClient &c = watch();
    Karveld &d = start_daemon(mqtt_section());
    ASSERT_TRUE(c.wait_for("karvel/bridge/test/availability", "online")) << d.output();
    EXPECT_EQ(d.stop(), 0) << d.output();
    EXPECT_TRUE(c.wait_for("karvel/bridge/test/availability", "offline"));
    // Retained: a client that comes later sees it too.
    MqttClient &later = watch();
    auto seen = later.next("karvel/bridge/test/availability");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->payload, "offline");
    EXPECT_TRUE(seen->retain);
}

TEST_F(Mqtt, Kill9TurnsTheBridgeOfflineThroughTheWill) {
    start_broker();
    MqttClient &c = watch();
    Karveld &d = start_daemon(mqtt_section());
    ASSERT_TRUE(c.wait_for("karvel/bridge/test/availability", "online")) << d.output();
    size_t from = c.count();
    d.signal(SIGKILL);
    ASSERT_TRUE(c.wait_for("karvel/bridge/test/availability", "offline", 10000, from));
    auto retained = watch().next("karvel/bridge/test/availability");
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->payload, "offline");
    EXPECT_TRUE(retained->retain);
}

// The unit's device and the daemon's own, each as its golden file says;
// with [web] on, both link to the dashboard.
// After kill -9 only the will speaks: the unit's retained topics still say
// online, and its state names the bridge whose availability says otherwise.
TEST_F(Mqtt, AfterAKillTheUnitsStateNamesTheBridgeWhoseWillSaysOffline) {
    MqttClient &c = start_one_unit();
    ASSERT_TRUE(c.next("karvel/u1/state"));
    size_t from = c.count();
    daemon().signal(SIGKILL);
    ASSERT_TRUE(c.wait_for("karvel/bridge/test/availability", "offline", 10000, from));
    MqttClient &later = watch();
    auto bridge = later.next("karvel/bridge/test/availability");
    auto unit = later.next("karvel/u1/availability");
    auto state = later.next("karvel/u1/state");
    ASSERT_TRUE(bridge && unit && state);
    EXPECT_EQ(unit->payload, "online");
    json s = json::parse(state->payload);
    EXPECT_EQ(s["online"], true);
    ASSERT_EQ(s["bridge"], "test") << state->payload;
    EXPECT_EQ(later.last("karvel/bridge/" + s["bridge"].get<std::string>() + "/availability"), "offline");
}

TEST_F(Mqtt, TheDiscoveryMessagesMatchTheirGoldenFiles) {
    add_unit("192.168.50.10", 3, "00-20-4A-E0-57-57"); // channels 1-3 photocouplers, 4-7 relays
    start_broker();
    MqttClient &c = watch();
    // Found by its hardware address, which the message names.
    start_daemon(mqtt_section() + "[web]\nlisten = \"127.0.0.1:8080\"\n\n" +
                 "[[unit]]\nid = \"hall\"\nmac = \"00-20-4A-E0-57-57\"\nname = \"Hall I/O\"\n"
                 "channels = [\"Door\", \"Window\"]\n");
    for (const char *name : {"hall", "bridge"}) {
        std::string topic = name == std::string("hall") ? "homeassistant/device/hall/config"
                                                        : "homeassistant/device/karveld/test/config";
        auto m = c.wait_for(topic);
        ASSERT_TRUE(m) << topic << "\n" << daemon().output();
        EXPECT_TRUE(m->retain);
        std::ifstream in(KARVELD_GOLDEN_DIR "/discovery_" + std::string(name) + ".json");
        std::stringstream text;
        text << in.rdbuf();
        std::string golden = text.str();
        for (size_t at; (at = golden.find("@VERSION@")) != std::string::npos;) golden.replace(at, 9, KARVELD_VERSION);
        EXPECT_EQ(json::parse(m->payload), json::parse(golden)) << json::parse(m->payload).dump(2);
    }
    // The bridge's units online, which its device shows.
    EXPECT_TRUE(c.wait_for("karvel/bridge/test/state", R"({"units":1,"units_online":1})")) << daemon().output();
}

TEST_F(Mqtt, OnReachesTheUnitAndTheConfirmedStateComesBack) {
    MqttClient &c = start_one_unit();
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/3", "OFF"));
    size_t from = c.count();
    c.publish("karvel/u1/channel/3/set", "ON");
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/3", "ON", 10000, from)) << daemon().output();
    EXPECT_EQ(units()[0]->outputs(), 0x04);
    auto state = c.wait_for(
        "karvel/u1/state", [](const std::string &p) { return json_has(p, "outputs", 4); }, 10000, from);
    ASSERT_TRUE(state);
    json s = json::parse(state->payload);
    EXPECT_EQ(s["online"], true);
    EXPECT_EQ(s["kinds"][2], "relay");
    EXPECT_EQ(s["result_name"], "OK");
    EXPECT_EQ(s["source"], "mqtt");
    EXPECT_TRUE(state->retain);
    // A whole outputs value, and a pulse that ends switched off again.
    c.publish("karvel/u1/outputs/set", "65");
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/7", "ON", 10000, from));
    EXPECT_EQ(units()[0]->outputs(), 65);
    from = c.count();
    c.publish("karvel/u1/channel/2/pulse", "100");
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/2", "ON", 10000, from));
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/2", "OFF", 10000, from));
    // The pulse's end is a change of its own.
    EXPECT_TRUE(c.wait_for(
        "karvel/u1/state",
        [](const std::string &p) { return json_has(p, "outputs", 65) && json_has(p, "source", "pulse"); }, 10000,
        from));
}

TEST_F(Mqtt, AnInputChangeShowsOnItsChannelTopic) {
    karvel_sim::Unit &unit = add_unit("192.168.50.10", 7);
    start_broker();
    MqttClient &c = watch();
    start_daemon(mqtt_section() + unit_section("u1", "192.168.50.10"));
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/5", "OFF")) << daemon().output();
    unit.set_inputs(0x10);
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/5", "ON"));
    auto state = c.wait_for("karvel/u1/state", [](const std::string &p) { return json_has(p, "inputs", 16); });
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->payload)["kinds"][4], "photocoupler");
}

TEST_F(Mqtt, ARetainedCommandIsNeverActedOn) {
    MqttClient &c = start_one_unit();
    c.publish("karvel/u1/channel/1/set", "ON", true);
    ASSERT_TRUE(daemon().wait_for("refused a retained command on karvel/u1/channel/1/set")) << daemon().output();
    // Nor when the daemon comes back and finds it retained on the broker.
    daemon().stop();
    size_t from = c.count();
    Karveld &again = start_daemon(mqtt_section() + unit_section("u1", "192.168.50.10"));
    ASSERT_TRUE(c.wait_for("karvel/bridge/test/availability", "online", 10000, from));
    c.publish("karvel/u1/channel/2/set", "ON"); // a live one, to know the retained one had its chance
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/2", "ON")) << again.output();
    EXPECT_EQ(units()[0]->outputs(), 0x02);
    EXPECT_EQ(c.last("karvel/u1/channel/1"), "OFF");
}

// Node-RED's booleans go out as true / false; TOGGLE turns the confirmed
// state over. Each step waits for the confirmed channel before the next.
TEST_F(Mqtt, SetTakesBooleansNumbersAndToggle) {
    MqttClient &c = start_one_unit();
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/3", "OFF"));
    struct Step {
        const char *payload, *state;
    } steps[] = {{"true", "ON"}, {"TOGGLE", "OFF"}, {"1", "ON"}, {"false", "OFF"}, {"toggle", "ON"}, {"0", "OFF"}};
    for (const Step &s : steps) {
        size_t from = c.count();
        MqttClient::Options o;
        o.response_topic = "app/replies";
        c.publish("karvel/u1/channel/3/set", s.payload, o);
        auto r = c.next("app/replies", 10000, from);
        ASSERT_TRUE(r) << s.payload << "\n" << daemon().output();
        EXPECT_EQ(json::parse(r->payload)["result_name"], "OK") << s.payload << ": " << r->payload;
        EXPECT_TRUE(c.wait_for("karvel/u1/channel/3", s.state, 10000, from)) << s.payload;
        EXPECT_EQ(units()[0]->outputs(), std::string(s.state) == "ON" ? 0x04 : 0) << s.payload;
    }
}

TEST_F(Mqtt, MalformedCommandsAreRefusedWithALogLine) {
    MqttClient &c = start_one_unit();
    // words: in the log line; none where it is folded into the line of
    // the same topic before it.
    struct Case {
        const char *topic, *payload, *words;
    } cases[] = {
        {"karvel/u1/channel/1/set", "maybe", "ON or OFF"},   {"karvel/u1/channel/8/set", "ON", "1 to 7"},
        {"karvel/u1/channel/1/pulse", "-5", "1 to 3600000"}, {"karvel/u1/outputs/set", "128", "0 to 127"},
        {"karvel/u1/outputs/set", "0x10", nullptr},
    };
    int n = 0;
    for (const Case &k : cases) {
        MqttClient::Options o;
        o.response_topic = "reply/" + std::to_string(n++);
        size_t before = daemon().size();
        c.publish(k.topic, k.payload, o);
        if (k.words) {
            EXPECT_TRUE(daemon().wait_for(std::string("refused a command on ") + k.topic, 10000, before))
                << k.topic << " " << k.payload << "\n"
                << daemon().output();
            EXPECT_NE(daemon().output().find(k.words, before), std::string::npos) << daemon().output();
        }
        auto r = c.wait_for(o.response_topic);
        ASSERT_TRUE(r);
        EXPECT_EQ(json::parse(r->payload)["result_name"], "ENGINE_BAD_ARGUMENT");
        if (!k.words) {
            EXPECT_EQ(daemon().output().find("refused a command", before), std::string::npos);
        }
    }
    EXPECT_EQ(units()[0]->outputs(), 0);
}

TEST_F(Mqtt, AResponseTopicGetsOneReplyWithItsCorrelationData) {
    MqttClient &c = start_one_unit();
    MqttClient::Options o;
    o.response_topic = "app/replies";
    o.correlation = std::string("req\0-42", 7);
    c.publish("karvel/u1/channel/4/set", "ON", o);
    auto r = c.wait_for("app/replies");
    ASSERT_TRUE(r) << daemon().output();
    EXPECT_EQ(r->correlation, o.correlation);
    json j = json::parse(r->payload);
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(j["result_name"], "OK");
    EXPECT_EQ(j["outputs"], 8);
    EXPECT_FALSE(r->retain);
    // A command that fails says so.
    o.correlation = "second";
    size_t from = c.count();
    units()[0]->set_pin_fault(karvel_sim::PinFault::NoListener());
    ASSERT_TRUE(c.wait_for("karvel/u1/availability", "offline", 20000, from));
    c.publish("karvel/u1/channel/4/set", "OFF", o);
    auto bad = c.wait_message([](const Received &m) { return m.topic == "app/replies" && m.correlation == "second"; });
    ASSERT_TRUE(bad) << daemon().output();
    EXPECT_EQ(bad->correlation, "second");
    EXPECT_NE(json::parse(bad->payload)["result"], 0);
    EXPECT_TRUE(json::parse(bad->payload)["outputs"].is_null());
    EXPECT_TRUE(daemon().wait_for("command on karvel/u1/channel/4/set failed: "));
    // A unit of another daemon on the same broker: not ours to answer.
    o.correlation = "third";
    c.publish("karvel/elsewhere/channel/1/set", "ON", o);
    o.correlation = "fourth"; // after the third, from the same client, so in order
    c.publish("karvel/u1/channel/4/set", "OFF", o);
    ASSERT_TRUE(
        c.wait_message([](const Received &m) { return m.topic == "app/replies" && m.correlation == "fourth"; }));
    std::vector<std::string> correlations;
    for (const Received &m : c.received())
        if (m.topic == "app/replies") correlations.push_back(m.correlation);
    EXPECT_EQ(correlations, (std::vector<std::string>{std::string("req\0-42", 7), "second", "fourth"}));
}

// A client allowed only to send commands must not make the daemon write
// its own topics: such a command is refused, with no reply and no switch.
TEST_F(Mqtt, AResponseTopicInTheDaemonsTreesOrWithAWildcardIsRefused) {
    MqttClient &c = start_one_unit();
    ASSERT_TRUE(c.wait_for("homeassistant/device/u1/config"));
    const char *bad[] = {"karvel/u1/state", "karvel/bridge/test/availability", "homeassistant/device/u1/config",
                         "spBv1.0/site/NDATA/test", "app/+/replies"};
    size_t from = c.count();
    for (const char *topic : bad) {
        MqttClient::Options o;
        o.response_topic = topic;
        o.correlation = "bad";
        size_t before = daemon().size();
        c.publish("karvel/u1/channel/4/set", "ON", o);
        EXPECT_TRUE(daemon().wait_for("refused a command on karvel/u1/channel/4/set: its response topic \"" +
                                          std::string(topic) + "\"",
                                      10000, before))
            << daemon().output();
    }
    // A good one after them, from the same client: when its reply is in,
    // the others had their chance.
    MqttClient::Options o;
    o.response_topic = "app/replies";
    o.correlation = "good";
    c.publish("karvel/u1/channel/5/set", "ON", o);
    ASSERT_TRUE(c.next("app/replies", 10000, from)) << daemon().output();
    EXPECT_EQ(units()[0]->outputs(), 0x10);
    std::vector<Received> seen = c.received();
    for (size_t i = from; i < seen.size(); i++)
        EXPECT_TRUE(seen[i].topic == "karvel/u1/channel/4/set" || seen[i].correlation != "bad") << seen[i].topic;
    EXPECT_TRUE(json::parse(c.last("karvel/u1/state")).contains("id"));
}

TEST_F(Mqtt, ACommandPastItsMessageExpiryNeverFires) {
    MqttClient &c = start_one_unit();
    karvel_sim::Unit &unit = *units()[0];
    size_t from = c.count();
    unit.set_pin_fault(karvel_sim::PinFault::NoListener());
    ASSERT_TRUE(c.wait_for("karvel/u1/availability", "offline", 20000, from)) << daemon().output();
    MqttClient::Options o;
    o.response_topic = "app/replies";
    o.expiry_s = 1;
    c.publish("karvel/u1/channel/6/set", "ON", o);
    auto r = c.next("app/replies", 20000);
    ASSERT_TRUE(r) << daemon().output();
    EXPECT_EQ(json::parse(r->payload)["result_name"], "ENGINE_DEADLINE") << r->payload;
    from = c.count();
    unit.clear_pin_fault();
    ASSERT_TRUE(c.wait_for("karvel/u1/availability", "online", 20000, from));
    ASSERT_TRUE(c.next("karvel/u1/state", 10000, from));
    EXPECT_EQ(unit.outputs(), 0);
    EXPECT_EQ(c.last("karvel/u1/channel/6"), "OFF");
}

TEST_F(Mqtt, ASilentUnitTurnsOnlyItsOwnAvailabilityOffline) {
    karvel_sim::Unit &quiet = add_unit("192.168.50.10");
    add_unit("192.168.50.11");
    start_broker();
    MqttClient &c = watch();
    start_daemon(mqtt_section() + unit_section("a", "192.168.50.10") + unit_section("b", "192.168.50.11"));
    ASSERT_TRUE(c.wait_for("karvel/a/availability", "online")) << daemon().output();
    ASSERT_TRUE(c.wait_for("karvel/b/availability", "online"));
    size_t from = c.count();
    quiet.set_pin_fault(karvel_sim::PinFault::Silent());
    ASSERT_TRUE(c.wait_for("karvel/a/availability", "offline", 20000, from)) << daemon().output();
    auto state = c.wait_for(
        "karvel/a/state", [](const std::string &p) { return json_has(p, "online", false); }, 10000, from);
    ASSERT_TRUE(state);
    EXPECT_NE(json::parse(state->payload)["result"], 0);
    EXPECT_TRUE(c.wait_for("karvel/bridge/test/state", R"({"units":2,"units_online":1})", 10000, from));
    auto all = c.received();
    for (size_t i = from; i < all.size(); i++) {
        EXPECT_NE(all[i].topic, "karvel/b/availability") << all[i].payload;
        EXPECT_NE(all[i].topic, "karvel/bridge/test/availability") << all[i].payload;
    }
    // b still switches.
    c.publish("karvel/b/channel/1/set", "ON");
    EXPECT_TRUE(c.wait_for("karvel/b/channel/1", "ON"));
}

TEST_F(Mqtt, ABrokerRestartIsFollowedByAReconnectAndEveryRetainedTopicAgain) {
    MqttClient &before = start_one_unit();
    ASSERT_TRUE(before.wait_for("homeassistant/device/u1/config"));
    Broker &broker = *brokers()[0];
    broker.stop();
    ASSERT_TRUE(daemon().wait_for("broker lost")) << daemon().output();
    size_t from = daemon().size();
    ASSERT_TRUE(broker.start()); // no persistence: it comes back empty
    ASSERT_TRUE(daemon().wait_for("broker back", 40000, from)) << daemon().output();
    MqttClient &after = watch();
    for (const char *topic : {"karvel/bridge/test/availability", "karvel/u1/availability", "karvel/u1/state",
                              "karvel/u1/channel/1", "karvel/u1/channel/7", "homeassistant/device/u1/config"}) {
        auto m = after.wait_for(topic);
        ASSERT_TRUE(m) << topic;
        EXPECT_TRUE(m->retain) << topic;
    }
    // And commands work again.
    after.publish("karvel/u1/channel/5/set", "ON");
    EXPECT_TRUE(after.wait_for("karvel/u1/channel/5", "ON"));
}

TEST_F(Mqtt, HomeAssistantOnlineRepublishesDiscovery) {
    MqttClient &c = start_one_unit();
    ASSERT_TRUE(c.wait_for("homeassistant/device/u1/config"));
    // The neighbour table's MAC, read off the loop after the first state
    // went out, follows in the state and the discovery by itself.
    std::string dashed = mac_for("192.168.50.10");
    auto has_mac = [&](const std::string &payload) { return payload.find(dashed) != std::string::npos; };
    EXPECT_TRUE(c.wait_for("karvel/u1/state", has_mac)) << daemon().output();
    EXPECT_TRUE(c.wait_for("homeassistant/device/u1/config", [&](const std::string &payload) {
        std::string mac = dashed;
        for (char &ch : mac) ch = ch == '-' ? ':' : static_cast<char>(tolower(ch));
        return payload.find(mac) != std::string::npos;
    })) << daemon().output();
    size_t from = c.count();
    // A burst of "online" gives one republish; one after it, another.
    for (int i = 0; i < 5; i++) c.publish("homeassistant/status", "online");
    auto again = c.next("homeassistant/device/u1/config", 10000, from);
    ASSERT_TRUE(again) << daemon().output();
    EXPECT_TRUE(again->retain);
    c.publish("homeassistant/status", "online");
    size_t after = c.count();
    ASSERT_TRUE(c.next("homeassistant/device/u1/config", 10000, after)) << daemon().output();
    std::vector<Received> seen = c.received();
    int republished = 0;
    for (size_t i = from; i < seen.size(); i++) republished += seen[i].topic == "homeassistant/device/u1/config";
    EXPECT_EQ(republished, 2) << daemon().output();
    // A unit given by its IP address: its MAC from the host's neighbour table.
    std::string mac = mac_for("192.168.50.10");
    for (char &ch : mac) ch = ch == '-' ? ':' : static_cast<char>(tolower(ch));
    EXPECT_EQ(json::parse(again->payload)["dev"]["connections"], json::parse("[[\"mac\", \"" + mac + "\"]]"));
}

TEST_F(Mqtt, SighupAddsAUnitAndRemovesAnother) {
    add_unit("192.168.50.10");
    add_unit("192.168.50.11");
    start_broker();
    MqttClient &c = watch();
    Karveld &d = start_daemon(mqtt_section() + unit_section("a", "192.168.50.10"));
    ASSERT_TRUE(c.wait_for("homeassistant/device/a/config")) << d.output();
    size_t from = c.count();
    ASSERT_TRUE(d.reload(mqtt_section() + unit_section("b", "192.168.50.11")));
    ASSERT_TRUE(d.wait_for("1 units added, 1 removed")) << d.output();
    ASSERT_TRUE(c.next("homeassistant/device/b/config", 10000, from));
    ASSERT_TRUE(c.wait_for("karvel/b/availability", "online", 10000, from));
    auto gone = c.wait_for("homeassistant/device/a/config", "", 10000, from);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->retain);
    EXPECT_TRUE(c.wait_for("karvel/a/state", "", 10000, from));
    // Its retained topics are gone from the broker.
    MqttClient &later = watch();
    ASSERT_TRUE(later.wait_for("karvel/b/state"));
    EXPECT_EQ(later.last("karvel/a/state"), "");
    EXPECT_EQ(later.last("homeassistant/device/a/config"), "");
    // A bad file keeps the configuration in use, and says why.
    ASSERT_TRUE(d.reload("[[unit]]\nip = \"nonsense\"\n"));
    EXPECT_TRUE(d.wait_for(":2: ip must be"));
    EXPECT_TRUE(d.wait_for("keeping the one in use"));
    later.publish("karvel/b/channel/1/set", "ON");
    EXPECT_TRUE(later.wait_for("karvel/b/channel/1", "ON"));
    // A unit changed in place: its discovery message says the new names.
    from = later.count();
    ASSERT_TRUE(d.reload(mqtt_section() + unit_section("b", "192.168.50.11", "name = \"Boiler\"\n")));
    EXPECT_TRUE(later.wait_for(
        "homeassistant/device/b/config", [](const std::string &p) { return json::parse(p)["dev"]["name"] == "Boiler"; },
        10000, from));
    // Another address under the same id: its device stays in Home Assistant
    // (no empty discovery message), and is published again.
    from = later.count();
    ASSERT_TRUE(d.reload(mqtt_section() + unit_section("b", "192.168.50.10", "name = \"Boiler\"\n")));
    ASSERT_TRUE(d.wait_for("0 units added, 0 removed, 1 changed")) << d.output();
    ASSERT_TRUE(later.wait_for(
        "homeassistant/device/b/config", [](const std::string &p) { return !p.empty(); }, 10000, from));
    std::vector<Received> seen = later.received();
    for (size_t i = from; i < seen.size(); i++)
        EXPECT_FALSE(seen[i].topic == "homeassistant/device/b/config" && seen[i].payload.empty());
}

TEST_F(Mqtt, FailsafeOutputsAreWrittenWhenTheBrokerStaysAway) {
    MqttClient &c = start_one_unit("failsafe_after_s = 1\nfailsafe_outputs = 9\n");
    c.publish("karvel/u1/outputs/set", "2");
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/2", "ON"));
    brokers()[0]->stop();
    ASSERT_TRUE(daemon().wait_for("failsafe: the broker has been gone 1 s; unit u1 set to outputs 9", 20000))
        << daemon().output();
    EXPECT_EQ(units()[0]->outputs(), 9);
    // Once the broker is back, the state says who set them.
    size_t from = daemon().size();
    ASSERT_TRUE(brokers()[0]->start());
    ASSERT_TRUE(daemon().wait_for("broker back", 40000, from)) << daemon().output();
    EXPECT_TRUE(watch().wait_for("karvel/u1/state", [](const std::string &p) {
        return json_has(p, "outputs", 9) && json_has(p, "source", "failsafe");
    }));
}

// The broker ACL of DEPLOY.md, exactly as written there: a client that may
// only send commands gets its reply, and a reply that the ACL refuses is
// logged by the daemon.
TEST_F(Mqtt, TheDocumentedAclLetsRepliesThroughAndARefusedOneIsLogged) {
    std::string acl = fenced_block(KARVELD_DEPLOY_DOC, "# mosquitto acl_file");
    ASSERT_NE(acl.find("user karveld-site1"), std::string::npos) << acl;
    ASSERT_NE(acl.find("user node-red"), std::string::npos) << acl;
    const std::string d = dir();
    write_file("acl", acl);
    write_file("password", "daemon-pw\n");
    ASSERT_EQ(karvel_sim::run_command({"sh", "-c",
                                       "cd " + d + " && mosquitto_passwd -b -c passwd karveld-site1 daemon-pw" +
                                           " && mosquitto_passwd -b passwd node-red red-pw" +
                                           // mosquitto started as root reads these as its own user.
                                           " && chmod 755 . && chmod 644 passwd acl"}),
              0);
    add_unit("192.168.50.10");
    start_broker(1883, "acl_file " + d + "/acl\npassword_file " + d + "/passwd\nallow_anonymous false\n");
    clients_.push_back(std::make_unique<MqttClient>("127.0.0.1", 1883, "", "node-red", "red-pw"));
    MqttClient &red = *clients_.back();
    ASSERT_TRUE(red.wait_connected());
    ASSERT_TRUE(red.subscribe("karvel/#"));
    ASSERT_TRUE(red.subscribe("karvel-reply/node-red/#"));
    Karveld &k = start_daemon(
        mqtt_section("site1", "", "username = \"karveld-site1\"\npassword_file = \"" + d + "/password\"\n") +
        unit_section("u1", "192.168.50.10"));
    ASSERT_TRUE(red.wait_for("karvel/u1/availability", "online")) << k.output();

    MqttClient::Options o;
    o.response_topic = "karvel-reply/node-red/1";
    o.correlation = "one";
    red.publish("karvel/u1/channel/4/set", "ON", o);
    auto r = red.wait_for("karvel-reply/node-red/1");
    ASSERT_TRUE(r) << k.output() << brokers()[0]->process().output();
    EXPECT_EQ(r->correlation, "one");
    EXPECT_EQ(json::parse(r->payload)["result_name"], "OK");
    EXPECT_EQ(units()[0]->outputs(), 0x08);

    // Outside the reply tree: the command runs, the broker refuses its reply.
    o.response_topic = "app/replies";
    red.publish("karvel/u1/channel/5/set", "ON", o);
    EXPECT_TRUE(k.wait_for("the broker refused the reply to a command on karvel/u1/channel/5/set on app/replies: "
                           "Not authorized"))
        << k.output();
    EXPECT_EQ(units()[0]->outputs(), 0x18);
}

// TLS with the broker's certificate checked against ca_file, a user and
// the password from password_file; the password never shows in the log.
TEST_F(Mqtt, TlsAndAPasswordFromItsFileNeverLogged) {
    const std::string d = dir(), password = "pw-5f2e9c1a77";
    auto sh = [](const std::string &command) { return karvel_sim::run_command({"sh", "-c", command}) == 0; };
    ASSERT_TRUE(sh("cd " + d +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=test-ca"
                   " -days 2 2>/dev/null"
                   " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost"
                   " 2>/dev/null"
                   " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > san.ext"
                   " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
                   " -days 2 -extfile san.ext 2>/dev/null"
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.crt -subj /CN=other"
                   " -days 2 2>/dev/null"
                   // Good for the address but not for the name "localhost".
                   " && openssl req -newkey rsa:2048 -nodes -keyout away.key -out away.csr -subj /CN=elsewhere"
                   " 2>/dev/null"
                   " && printf 'subjectAltName=DNS:elsewhere,IP:127.0.0.1' > away.ext"
                   " && openssl x509 -req -in away.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out away.crt"
                   " -days 2 -extfile away.ext 2>/dev/null"
                   " && mosquitto_passwd -b -c passwd karveld " +
                   password +
                   // mosquitto started as root reads these as its own user.
                   " && chmod 755 . && chmod 644 passwd ca.crt server.crt server.key away.crt away.key"));
    write_file("password", password + "\n");
    write_file("wrong", "not-it\n");
    Broker &broker = start_broker(8883, "cafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                                            "/server.key\npassword_file " + d + "/passwd\nallow_anonymous false\n");
    auto tls = [&](const std::string &id, const std::string &ca, const std::string &password_file,
                   const std::string &url = "mqtts://127.0.0.1:8883") {
        return mqtt_section(id, url,
                            "username = \"karveld\"\npassword_file = \"" + d + "/" + password_file +
                                "\"\nca_file = \"" + d + "/" + ca + "\"\n");
    };
    Karveld &good = start_daemon(tls("good", "ca.crt", "password"));
    ASSERT_TRUE(good.wait_for("broker connected at 127.0.0.1:8883")) << good.output();
    ASSERT_TRUE(broker.process().wait_for("as karveld-good")) << broker.process().output();

    Karveld wrong(write_file("wrong.toml", tls("wrong", "ca.crt", "wrong")));
    ASSERT_TRUE(wrong.ready()) << wrong.output();
    EXPECT_TRUE(wrong.wait_for("refused the connection: Not authorized")) << wrong.output();
    Karveld stranger(write_file("stranger.toml", tls("stranger", "other.crt", "password")));
    ASSERT_TRUE(stranger.ready()) << stranger.output();
    EXPECT_TRUE(stranger.wait_for("no broker at 127.0.0.1:8883")) << stranger.output();
    EXPECT_EQ(broker.process().output().find("as karveld-stranger"), std::string::npos);

    // By name: the certificate is checked against the name, not the address
    // that the daemon connects to.
    Broker &away = start_broker(8884, "cafile " + d + "/ca.crt\ncertfile " + d + "/away.crt\nkeyfile " + d +
                                          "/away.key\npassword_file " + d + "/passwd\nallow_anonymous false\n");
    Karveld named(write_file("named.toml", tls("named", "ca.crt", "password", "mqtts://localhost:8883")));
    EXPECT_TRUE(named.wait_for("broker connected at localhost:8883")) << named.output();
    Karveld misnamed(write_file("misnamed.toml", tls("misnamed", "ca.crt", "password", "mqtts://localhost:8884")));
    ASSERT_TRUE(misnamed.ready()) << misnamed.output();
    EXPECT_TRUE(misnamed.wait_for("no broker at localhost:8884")) << misnamed.output();
    EXPECT_EQ(away.process().output().find("as karveld-misnamed"), std::string::npos);

    good.stop();
    for (Karveld *k : {&good, &wrong, &stranger, &named, &misnamed})
        EXPECT_EQ(k->output().find(password), std::string::npos);
}

// A cover driven over MQTT: the unit's relay moves, its state and position
// are retained (the position empty until a limit says where it is), and a
// position command runs it there.
TEST_F(Mqtt, ACoverMovesOverMqttAndItsStateAndPositionAreRetained) {
    MqttClient &c = start_gate();
    karvel_sim::Unit &unit = *units()[0];
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "stopped")) << daemon().output();
    auto position = c.wait_for("karvel/gate/cover/gate/position");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->payload, "");
    // Home Assistant's cover, in place of the two relays' switches.
    auto discovery = c.wait_for("homeassistant/device/gate/config");
    ASSERT_TRUE(discovery);
    json cmps = json::parse(discovery->payload)["cmps"];
    EXPECT_EQ(cmps["cover_gate"]["command_topic"], "karvel/gate/cover/gate/set");
    EXPECT_FALSE(cmps.contains("ch4") || cmps.contains("ch5"));

    size_t from = c.count();
    c.publish("karvel/gate/cover/gate/set", "OPEN");
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "opening", 10000, from)) << daemon().output();
    EXPECT_EQ(unit.outputs(), 0x08);
    from = c.count();
    c.publish("karvel/gate/cover/gate/set", "STOP");
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "stopped", 10000, from)) << daemon().output();
    EXPECT_EQ(unit.outputs(), 0);
    from = c.count();
    c.publish("karvel/gate/cover/gate/set", "CLOSE");
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "closing", 10000, from)) << daemon().output();
    EXPECT_EQ(unit.outputs(), 0x10);
    // The closed limit: the cover stops there, and its position is known.
    unit.set_inputs(0x04);
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "closed", 10000, from)) << daemon().output();
    EXPECT_TRUE(c.wait_for("karvel/gate/cover/gate/position", "0", 10000, from));
    EXPECT_EQ(unit.outputs(), 0);
    unit.set_inputs(0);
    from = c.count();
    c.publish("karvel/gate/cover/gate/position/set", "50");
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "opening", 10000, from)) << daemon().output();
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/position", "50", 10000, from)) << daemon().output();
    EXPECT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "stopped", 10000, from));
    EXPECT_EQ(unit.outputs(), 0);
    EXPECT_EQ(group_breach(unit.latches(), 0x18, std::chrono::milliseconds(0)), "");
    // Retained: a client that comes later sees where it is.
    MqttClient &later = watch();
    EXPECT_TRUE(later.wait_for("karvel/gate/cover/gate/position", "50"));
    EXPECT_TRUE(later.wait_for("karvel/gate/cover/gate/state", "stopped"));
}

// Commands over MQTT never have two of a group on at once: one waits for
// the other to be confirmed off and the dead time; one that asks for both
// is refused with ENGINE_INTERLOCK and changes nothing.
TEST_F(Mqtt, CommandsOverMqttKeepTheInterlock) {
    MqttClient &c = start_gate();
    karvel_sim::Unit &unit = *units()[0];
    for (int round = 0; round < 3; ++round) {
        size_t from = c.count();
        c.publish("karvel/gate/channel/6/set", "ON");
        ASSERT_TRUE(c.wait_for("karvel/gate/channel/6", "ON", 10000, from)) << daemon().output();
        from = c.count();
        c.publish("karvel/gate/channel/7/set", "ON");
        ASSERT_TRUE(c.wait_for("karvel/gate/channel/7", "ON", 10000, from)) << daemon().output();
        EXPECT_EQ(unit.outputs(), 0x40);
    }
    // Both at once: refused, nothing changes.
    MqttClient::Options o;
    o.response_topic = "app/replies";
    c.publish("karvel/gate/outputs/set", "96", o);
    auto r = c.wait_for("app/replies");
    ASSERT_TRUE(r) << daemon().output();
    EXPECT_EQ(json::parse(r->payload)["result_name"], "ENGINE_INTERLOCK");
    EXPECT_EQ(unit.outputs(), 0x40);
    EXPECT_TRUE(daemon().wait_for("failed: ENGINE_INTERLOCK"));
    EXPECT_EQ(group_breach(unit.latches(), 0x60, std::chrono::milliseconds(200)), "");
}

// A cover taken out of the configuration: its retained topics are cleared
// and its entity goes out as its platform alone, the relays' switches back.
TEST_F(Mqtt, ACoverTakenOutClearsItsTopicsAndItsEntity) {
    MqttClient &c = start_gate();
    Karveld &d = daemon();
    ASSERT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "stopped")) << d.output();
    size_t from = c.count();
    ASSERT_TRUE(d.reload(mqtt_section() + unit_section("gate", "192.168.50.10", GATE_UNIT)));
    auto discovery = c.wait_for(
        "homeassistant/device/gate/config",
        [](const std::string &p) {
            return json::parse(p)["cmps"]["cover_gate"] == json{{"platform", "cover"}};
        },
        10000, from);
    ASSERT_TRUE(discovery) << d.output();
    EXPECT_EQ(json::parse(discovery->payload)["cmps"]["ch4"]["platform"], "switch");
    EXPECT_TRUE(c.wait_for("karvel/gate/cover/gate/state", "", 10000, from));
    MqttClient &later = watch();
    ASSERT_TRUE(later.wait_for("karvel/gate/state"));
    EXPECT_EQ(later.last("karvel/gate/cover/gate/state"), "");
}

// An input's gestures go out as events, never retained, one per gesture;
// its rising edges are counted on a retained topic, which takes a reset to
// 0 and refuses any other count.
TEST_F(Mqtt, PressesGoOutAsEventsAndEdgesAsARetainedCount) {
    MqttClient &c = start_gate("[unit.channel.1]\npress = true\ncount = true\npress_double_ms = 1500\n"
                               "press_long_ms = 700\n");
    karvel_sim::Unit &unit = *units()[0];
    ASSERT_TRUE(c.wait_for("karvel/gate/channel/1/count", "0")) << daemon().output();
    // Each level held until the daemon has seen it: no edge is too short.
    auto level = [&](bool on) {
        size_t from = c.count();
        unit.set_inputs(on ? 1 : 0);
        ASSERT_TRUE(c.wait_for("karvel/gate/channel/1", on ? "ON" : "OFF", 10000, from));
    };
    auto gesture = [&](const char *type, std::vector<bool> levels) {
        size_t from = c.count();
        for (bool on : levels) level(on);
        auto e = c.next("karvel/gate/channel/1/event", 10000, from);
        ASSERT_TRUE(e) << type << "\n" << daemon().output();
        EXPECT_EQ(json::parse(e->payload), (json{{"event_type", type}}));
        EXPECT_FALSE(e->retain);
    };
    gesture("single", {true, false});
    gesture("double", {true, false, true, false});
    // Held: the long press comes while it is still held.
    size_t from = c.count();
    level(true);
    auto held = c.next("karvel/gate/channel/1/event", 10000, from);
    ASSERT_TRUE(held) << daemon().output();
    EXPECT_EQ(json::parse(held->payload)["event_type"], "long");
    level(false);
    ASSERT_TRUE(c.wait_for("karvel/gate/channel/1/count", "4", 10000, from)) << daemon().output();
    // Exactly one event per gesture: four presses, three gestures.
    auto all = c.received();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const Received &r) { return r.topic == "karvel/gate/channel/1/event"; }),
              3);

    from = c.count();
    c.publish("karvel/gate/channel/1/count/set", "5");
    EXPECT_TRUE(daemon().wait_for("a count can only be set to 0"));
    c.publish("karvel/gate/channel/1/count/set", "0");
    ASSERT_TRUE(c.wait_for("karvel/gate/channel/1/count", "0", 10000, from)) << daemon().output();
    MqttClient &later = watch();
    EXPECT_TRUE(later.wait_for("karvel/gate/channel/1/count", "0"));
    EXPECT_EQ(later.last("karvel/gate/channel/1/event"), "");
}
