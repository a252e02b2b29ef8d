// What karveld remembers across its restarts, against simulated units and
// a real mosquitto broker: the outputs that restore brings back, and the
// retained topics of units that went while it was stopped.
#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "mqtt_client.h"

namespace {

// One of channels 1 to 3 (those of 0x07) said OFF at or after index from.
bool any_off(MqttClient &c, size_t from) {
    std::vector<Received> seen = c.received();
    for (size_t i = from; i < seen.size(); i++)
        for (const char *t : {"karvel/u1/channel/1", "karvel/u1/channel/2", "karvel/u1/channel/3"})
            if (seen[i].topic == t && seen[i].payload == "OFF") return true;
    return false;
}

bool state_says(const std::string &payload, int outputs) {
    nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
    return j.is_object() && j["online"] == true && j["outputs"] == outputs;
}

} // namespace

class DaemonState : public DaemonFixture {
protected:
    MqttClient &watch() {
        client_ = std::make_unique<MqttClient>("127.0.0.1", 1883);
        EXPECT_TRUE(client_->wait_connected());
        EXPECT_TRUE(client_->subscribe("#"));
        return *client_;
    }
    std::unique_ptr<MqttClient> client_;
};

// Set to 0x07, karveld restarted and the unit power-cycled meanwhile, then
// again while it runs: the unit comes back at 0x07 each time, and no
// channel topic ever says OFF on the way.
TEST_F(DaemonState, RestoreBringsTheOutputsBackAcrossARestartWithoutAFlap) {
    karvel_sim::Unit &unit = add_unit("192.168.50.10");
    start_broker();
    MqttClient &c = watch();
    const std::string config = mqtt_section() + unit_section("u1", "192.168.50.10", "on_return = \"restore\"\n");
    start_daemon(config);
    ASSERT_TRUE(c.wait_for("karvel/u1/availability", "online")) << daemon().output();
    c.publish("karvel/u1/outputs/set", "7");
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/3", "ON")) << daemon().output();
    ASSERT_EQ(daemon().stop(), 0) << daemon().output();

    size_t from = c.count();
    unit.set_outputs(0); // power-cycled while karveld was stopped
    start_daemon(config);
    ASSERT_TRUE(c.wait_for(
        "karvel/u1/state", [](const std::string &p) { return state_says(p, 7); }, 10000, from))
        << daemon().output();
    ASSERT_TRUE(c.wait_for("karvel/u1/channel/3", "ON", 10000, from)); // a new connection: all again
    EXPECT_EQ(unit.outputs(), 0x07);
    EXPECT_FALSE(any_off(c, from));

    // And power-cycled while it runs.
    from = c.count();
    unit.set_pin_fault(karvel_sim::PinFault::NoListener());
    ASSERT_TRUE(c.wait_for("karvel/u1/availability", "offline", 20000, from)) << daemon().output();
    unit.set_outputs(0);
    unit.clear_pin_fault();
    ASSERT_TRUE(c.wait_for("karvel/u1/availability", "online", 20000, from)) << daemon().output();
    ASSERT_TRUE(c.wait_for(
        "karvel/u1/state", [](const std::string &p) { return state_says(p, 7); }, 10000, from));
    EXPECT_EQ(unit.outputs(), 0x07);
    EXPECT_FALSE(any_off(c, from));
    EXPECT_EQ(c.last("karvel/u1/channel/1"), "ON");
}

// A unit taken out of the file while karveld was stopped: at the next start
// every retained topic of it is cleared, as a removal by SIGHUP would.
TEST_F(DaemonState, AUnitRemovedWhileStoppedLeavesNoGhost) {
    add_unit("192.168.50.10");
    add_unit("192.168.50.11");
    start_broker();
    MqttClient &c = watch();
    start_daemon(mqtt_section() + unit_section("a", "192.168.50.10") + unit_section("b", "192.168.50.11"));
    ASSERT_TRUE(c.wait_for("homeassistant/device/b/config")) << daemon().output();
    ASSERT_TRUE(c.wait_for("karvel/b/channel/7", "OFF"));
    ASSERT_EQ(daemon().stop(), 0) << daemon().output();

    size_t from = c.count();
    start_daemon(mqtt_section() + unit_section("a", "192.168.50.10"));
    std::vector<std::string> topics{"homeassistant/device/b/config", "karvel/b/availability", "karvel/b/state"};
    for (int n = 1; n <= 7; n++) topics.push_back("karvel/b/channel/" + std::to_string(n));
    for (const std::string &t : topics) {
        auto gone = c.wait_for(t, "", 10000, from);
        ASSERT_TRUE(gone) << t << "\n" << daemon().output();
        EXPECT_TRUE(gone->retain) << t;
    }
    // A client that comes now finds a's topics and none of b's.
    MqttClient later("127.0.0.1", 1883);
    ASSERT_TRUE(later.wait_connected());
    ASSERT_TRUE(later.subscribe("#"));
    ASSERT_TRUE(later.wait_for("karvel/a/availability", "online"));
    for (const Received &r : later.received()) EXPECT_EQ(r.topic.find("/b/"), std::string::npos) << r.topic;
}

// A counted channel's count goes on across a restart of karveld: the
// second start begins where the first stopped, and counts on from there.
TEST_F(DaemonState, ACountGoesOnAcrossARestart) {
    karvel_sim::Unit &unit = add_unit("192.168.50.10", 1); // channel 1 an input
    start_broker();
    MqttClient &c = watch();
    const std::string config = mqtt_section() + unit_section("u1", "192.168.50.10", "[unit.channel.1]\ncount = true\n");
    auto counts_are = [](int count) {
        return [count](const std::string &p) {
            nlohmann::json j = nlohmann::json::parse(p, nullptr, false);
            return j.is_object() && j["online"] == true && j["counts"] == nlohmann::json{{"1", count}};
        };
    };
    // Each edge waited for in the state, so that no poll misses it.
    auto press = [&](int times) {
        for (int i = 0; i < times; i++)
            for (int level : {1, 0}) {
                std::size_t from = c.count();
                unit.set_inputs(static_cast<uint8_t>(level));
                ASSERT_TRUE(c.wait_for(
                    "karvel/u1/state",
                    [level](const std::string &p) {
                        nlohmann::json j = nlohmann::json::parse(p, nullptr, false);
                        return j.is_object() && j["inputs"] == level;
                    },
                    10000, from))
                    << daemon().output();
            }
    };
    start_daemon(config);
    ASSERT_TRUE(c.wait_for("karvel/u1/state", counts_are(0))) << daemon().output();
    press(3);
    ASSERT_TRUE(c.wait_for("karvel/u1/state", counts_are(3))) << daemon().output();
    ASSERT_EQ(daemon().stop(), 0) << daemon().output();

    std::size_t from = c.count();
    start_daemon(config);
    ASSERT_TRUE(c.wait_for("karvel/u1/state", counts_are(3), 10000, from)) << daemon().output();
    press(1);
    ASSERT_TRUE(c.wait_for("karvel/u1/state", counts_are(4), 10000, from)) << daemon().output();
}
