// The MQTT room's pure parts: what a command's payload and response
// topic may say.
#include <gtest/gtest.h>

#include "mqtt/topics.h"

using karveld::mqtt::Switch;

TEST(DaemonTopics, ASetPayloadIsOnOffOrToggleInTheFormsPeopleSend) {
    struct Case {
        const char *payload;
        std::optional<Switch> want;
    } cases[] = {
        {"ON", Switch::on},     {"on", Switch::on},      {"true", Switch::on},       {"True", Switch::on},
        {"1", Switch::on},      {" ON\n", Switch::on},   {"OFF", Switch::off},       {"off", Switch::off},
        {"false", Switch::off}, {"0", Switch::off},      {"TOGGLE", Switch::toggle}, {"toggle", Switch::toggle},
        {"", std::nullopt},     {"maybe", std::nullopt}, {"2", std::nullopt},        {"01", std::nullopt},
        {"yes", std::nullopt},  {"ONN", std::nullopt},   {"\"true\"", std::nullopt}, {"O N", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(karveld::mqtt::parse_switch(c.payload), c.want) << '"' << c.payload << '"';
    EXPECT_EQ(karveld::mqtt::parse_switch(std::string("ON\0", 3)), std::nullopt);
}

// Replies go anywhere a client may read, but never into the daemon's own
// trees, where they would overwrite states or discovery messages.
TEST(DaemonTopics, AResponseTopicMayNotBeTheDaemonsOwnNorAWildcard) {
    karveld::Config config;
    config.mqtt.topic_prefix = "site/karvel";
    config.mqtt.discovery_prefix = "ha";
    config.daemon.id = "test";
    karveld::mqtt::Topics topics(config);
    struct Case {
        std::string topic;
        bool refused;
    } cases[] = {
        {"app/replies", false},
        {"karvel-reply/node-red/7", false},
        {"site/karvel-reply/x", false},
        {"site", false},
        {"hab/x", false},
        {"site/karvel", true},
        {"site/karvel/u1/state", true},
        {"site/karvel/bridge/test/availability", true},
        {"ha/device/u1/config", true},
        {"ha", true},
        {"spBv1.0/group/NDATA/node", true},
        {"app/+/replies", true},
        {"app/#", true},
        {"#", true},
        {"", true},
        {"$SYS/broker/x", true},
        {std::string("app/\0x", 6), true},
        {"app/\xff\xfe", true},
        {"app/\x01", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(!karveld::mqtt::response_topic_problem(topics, c.topic).empty(), c.refused) << '"' << c.topic << '"';
}

// A unit's retained topics from its state alone: only its availability
// until it has answered, then its state and each channel, an input's level
// on a photocoupler channel and the relay's output on the others.
TEST(DaemonTopics, AUnitsRetainedTopicsComeFromItsStateAlone) {
    karveld::Config config;
    config.mqtt.topic_prefix = "k";
    config.daemon.id = "d1";
    karveld::mqtt::Topics topics(config);
    karvel::engine::UnitState s;
    s.id = "hall";
    using R = karveld::mqtt::Retained;
    EXPECT_EQ(karveld::mqtt::unit_messages(topics, s, {}), (std::vector<R>{{"k/hall/availability", "offline"}}));

    s.known = s.online = true;
    s.photocouplers = 0b0000110; // channels 2 and 3 are inputs
    s.inputs = 0b0000010;        // channel 2 high
    s.outputs = 0b1000101;       // channels 1, 3 (an input: ignored) and 7
    auto m = karveld::mqtt::unit_messages(topics, s, {});
    ASSERT_EQ(m.size(), 9u);
    EXPECT_EQ(m[0], (R{"k/hall/availability", "online"}));
    EXPECT_EQ(m[1].topic, "k/hall/state");
    auto state = nlohmann::json::parse(m[1].payload);
    EXPECT_EQ(state["bridge"], "d1");
    EXPECT_EQ(state["outputs"], 0b1000101);
    const char *want[] = {"ON", "ON", "OFF", "OFF", "OFF", "OFF", "ON"};
    for (int n = 1; n <= 7; n++)
        EXPECT_EQ(m[static_cast<std::size_t>(n) + 1], (R{"k/hall/channel/" + std::to_string(n), want[n - 1]})) << n;
}

// What a message on a command topic comes to: its command with the wait
// its expiry allows, or a refusal, replied to only where the sender can
// take a reply and waits for one.
TEST(DaemonTopics, AMessageIsItsCommandOrARefusalWithItsReply) {
    karveld::Config config;
    config.mqtt.topic_prefix = "k";
    config.daemon.id = "d1";
    karveld::mqtt::Topics topics(config);
    namespace engine = karvel::engine;
    struct Case {
        const char *topic, *payload;
        bool retain;
        std::optional<std::string> response;
        std::optional<std::uint32_t> expiry;
        bool runs;
        std::optional<int> reply;
        long long wait_ms; // -1: no wait
    } cases[] = {
        {"k/hall/channel/3/set", "ON", false, std::nullopt, std::nullopt, true, std::nullopt, -1},
        {"k/hall/channel/3/set", "ON", false, "app/r", 3, true, std::nullopt, 3000},
        {"k/hall/outputs/set", "5", false, "app/r", std::nullopt, true, std::nullopt, -1},
        {"k/hall/state", "ON", false, "app/r", std::nullopt, false, std::nullopt, -1},
        {"k/hall/channel/3/set", "ON", true, "app/r", std::nullopt, false, std::nullopt, -1},
        {"k/hall/channel/3/set", "maybe", true, "app/r", std::nullopt, false, std::nullopt, -1},
        {"k/hall/channel/3/set", "ON", false, "k/hall/state", std::nullopt, false, std::nullopt, -1},
        {"k/hall/channel/3/set", "maybe", false, "app/#", std::nullopt, false, std::nullopt, -1},
        {"k/hall/channel/3/set", "maybe", false, "app/r", std::nullopt, false, engine::ENGINE_BAD_ARGUMENT, -1},
        {"k/hall/channel/3/set", "ON", false, "app/r", 0, false, engine::ENGINE_DEADLINE, -1},
    };
    for (const Case &c : cases) {
        karveld::mqtt::Message m{c.topic, c.payload, c.retain, c.response, "", c.expiry};
        karveld::mqtt::Decision d = karveld::mqtt::decide(topics, m);
        std::string what = std::string(c.topic) + " " + c.payload + " " + c.response.value_or("-");
        EXPECT_EQ(d.command.has_value(), c.runs) << what;
        EXPECT_EQ(d.reply, c.reply) << what;
        EXPECT_EQ(d.warning.has_value(), !c.runs && std::string(c.topic) != "k/hall/state") << what;
        EXPECT_EQ(d.wait.waits() ? d.wait.length().count() : -1, c.wait_ms) << what;
    }
}
