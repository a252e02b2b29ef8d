// karveld on a real mosquitto broker with simulated units: the topic
// tree, commands, Home Assistant's discovery, the will, reconnects,
// reloads and the failsafe.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "daemon_fixture.h"
#include "mqtt_client.h"

using nlohmann::json;

namespace {

[[maybe_unused]] bool json_has(const std::string &payload, const char *key, const json &value) {
    json j = json::parse(payload, nullptr, false);
    return j.is_object() && j.contains(key) && j[key] == value;
}

}  // namespace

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

