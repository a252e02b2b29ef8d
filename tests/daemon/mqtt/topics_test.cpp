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

// The channel behaviours' command topics: a cover's motion or position and
// a counter's reset, each read into its command or refused with why.
TEST(DaemonTopics, CoverAndCountTopicsReadIntoTheirCommands) {
    karveld::Config config;
    config.mqtt.topic_prefix = "k";
    karveld::mqtt::Topics topics(config);
    using karveld::mqtt::Command;
    using A = karvel::engine::CoverAction;
    struct Case {
        const char *topic, *payload;
        std::optional<Command::Kind> kind; // nullopt: no command topic at all
        bool refused;
        A action;
        long value;
    } cases[] = {
        {"k/gate/cover/gate/set", "OPEN", Command::cover, false, A::open, 0},
        {"k/gate/cover/gate/set", " close\n", Command::cover, false, A::close, 0},
        {"k/gate/cover/gate/set", "STOP", Command::cover, false, A::stop, 0},
        {"k/gate/cover/gate/set", "toggle", Command::cover, false, A::toggle, 0},
        {"k/gate/cover/gate/set", "UP", Command::cover, true, A::stop, 0},
        {"k/gate/cover/gate/set", "", Command::cover, true, A::stop, 0},
        {"k/gate/cover/gate/position/set", "0", Command::cover, false, A::position, 0},
        {"k/gate/cover/gate/position/set", "55", Command::cover, false, A::position, 55},
        {"k/gate/cover/gate/position/set", "100", Command::cover, false, A::position, 100},
        {"k/gate/cover/gate/position/set", "101", Command::cover, true, A::position, 0},
        {"k/gate/cover/gate/position/set", "-1", Command::cover, true, A::position, 0},
        {"k/gate/cover/gate/position/set", "OPEN", Command::cover, true, A::position, 0},
        {"k/gate/cover/gate/position", "50", std::nullopt, false, A::stop, 0},
        {"k/gate/cover/gate/state", "open", std::nullopt, false, A::stop, 0},
        {"k/gate/cover//set", "OPEN", std::nullopt, false, A::stop, 0},
        {"k/gate/channel/1/count/set", "0", Command::reset_count, false, A::stop, 0},
        {"k/gate/channel/1/count/set", " 0 ", Command::reset_count, false, A::stop, 0},
        {"k/gate/channel/1/count/set", "5", Command::reset_count, true, A::stop, 0},
        {"k/gate/channel/1/count/set", "00", Command::reset_count, true, A::stop, 0},
        {"k/gate/channel/1/count/set", "", Command::reset_count, true, A::stop, 0},
        {"k/gate/channel/8/count/set", "0", Command::reset_count, true, A::stop, 0},
        {"k/gate/channel/1/count", "0", std::nullopt, false, A::stop, 0},
        {"k/gate/channel/1/event", "{}", std::nullopt, false, A::stop, 0},
    };
    for (const Case &c : cases) {
        std::string why;
        auto got = karveld::mqtt::parse_command(topics, c.topic, c.payload, why);
        std::string what = std::string(c.topic) + " \"" + c.payload + "\"";
        ASSERT_EQ(got.has_value(), c.kind.has_value()) << what;
        if (!got) continue;
        EXPECT_EQ(got->kind, *c.kind) << what;
        EXPECT_EQ(got->unit, "gate") << what;
        EXPECT_EQ(!why.empty(), c.refused) << what << ": " << why;
        if (c.refused) continue;
        if (got->kind == Command::cover) {
            EXPECT_EQ(got->cover_id, "gate") << what;
            EXPECT_EQ(got->action, c.action) << what;
            EXPECT_EQ(got->value, c.value) << what;
        } else {
            EXPECT_EQ(got->channel, 1) << what;
        }
    }
    // Each daemon listens for them on its own units' topics.
    auto filters = topics.command_filters("gate");
    for (const char *f : {"k/gate/channel/+/count/set", "k/gate/cover/+/set", "k/gate/cover/+/position/set"})
        EXPECT_NE(std::find(filters.begin(), filters.end(), f), filters.end()) << f;
}

// Counts and covers are retained beside the channels; a position not known
// yet is empty, never a guess; a press goes out as an event, not retained.
TEST(DaemonTopics, CountsCoversAndPressesGoOutAsTheirTopicsSay) {
    karveld::Config config;
    config.mqtt.topic_prefix = "k";
    karveld::mqtt::Topics topics(config);
    namespace engine = karvel::engine;
    engine::UnitState s;
    s.id = "gate";
    s.known = s.online = true;
    s.photocouplers = 0b0000111;
    s.counted = 0b0000101; // channels 1 and 3
    s.counts[0] = 12;
    s.counts[1] = 99; // not counted: not published
    s.counts[2] = 0;
    s.covers = {{"gate", engine::CoverMotion::opening, std::nullopt}, {"blind", engine::CoverMotion::closed, 0}};
    using R = karveld::mqtt::Retained;
    auto m = karveld::mqtt::unit_messages(topics, s, {});
    std::vector<R> tail(m.begin() + 9, m.end());
    EXPECT_EQ(tail, (std::vector<R>{{"k/gate/channel/1/count", "12"},
                                    {"k/gate/channel/3/count", "0"},
                                    {"k/gate/cover/gate/state", "opening"},
                                    {"k/gate/cover/gate/position", ""},
                                    {"k/gate/cover/blind/state", "closed"},
                                    {"k/gate/cover/blind/position", "0"}}));

    engine::Event e{};
    e.kind = engine::EventKind::press;
    e.unit = "gate";
    e.channel = 1;
    for (auto [press, name] : {std::pair{engine::Press::single, "single"},
                               {engine::Press::double_press, "double"},
                               {engine::Press::long_press, "long"}}) {
        e.press = press;
        karveld::mqtt::Publish p = karveld::mqtt::press_message(topics, e);
        EXPECT_EQ(p.topic, "k/gate/channel/1/event");
        EXPECT_EQ(nlohmann::json::parse(p.payload), (nlohmann::json{{"event_type", name}}));
        EXPECT_FALSE(p.retain);
    }
}

namespace {
// The `gate` unit of the channel behaviours: inputs 1-3, relays 4-7, a
// cover on 4 and 5 with its limits on 2 and 3.
karveld::UnitSection gate_section() {
    karveld::UnitSection u;
    u.unit.id = "gate";
    u.unit.per_channel[0].press = true;
    u.unit.per_channel[0].count = true;
    u.unit.per_channel[5].pulse = std::chrono::milliseconds(1000);
    u.channels[1].device_class = "door";
    u.channels[5].device_class = "outlet";
    u.unit.covers.push_back({"gate", 4, 5, std::chrono::milliseconds(20000), 2, 3});
    return u;
}

karvel::engine::UnitState gate_state() {
    karvel::engine::UnitState s;
    s.id = "gate";
    s.known = s.online = true;
    s.photocouplers = 0b0000111;
    s.status = 7;
    return s;
}

bool has_key(const nlohmann::json &j, const std::string &key) {
    if (j.is_object())
        for (const auto &[k, v] : j.items())
            if (k == key || has_key(v, key)) return true;
    if (j.is_array())
        for (const auto &v : j)
            if (has_key(v, key)) return true;
    return false;
}
} // namespace

// What the configuration adds to a unit's device: device classes, an event
// per press input, a counter's sensor, a pulse button per relay, and a
// cover in place of its two relays' switches and buttons.
TEST(DaemonTopics, TheDeviceMessageCarriesTheChannelBehaviours) {
    karveld::Config config;
    config.mqtt.topic_prefix = "k";
    karveld::mqtt::Topics topics(config);
    nlohmann::json m = karveld::mqtt::discovery_message(topics, gate_state(), gate_section(), "1.0", "");
    const nlohmann::json &c = m["cmps"];
    EXPECT_FALSE(has_key(m, "object_id"));

    EXPECT_EQ(c["ch2"]["device_class"], "door");
    EXPECT_EQ(c["ch6"]["device_class"], "outlet");
    EXPECT_FALSE(c["ch1"].contains("device_class"));
    EXPECT_FALSE(c["ch7"].contains("device_class"));

    EXPECT_EQ(c["event1"]["platform"], "event");
    EXPECT_EQ(c["event1"]["state_topic"], "k/gate/channel/1/event");
    EXPECT_EQ(c["event1"]["event_types"], (nlohmann::json{"single", "double", "long"}));
    EXPECT_EQ(c["count1"]["platform"], "sensor");
    EXPECT_EQ(c["count1"]["state_topic"], "k/gate/channel/1/count");
    EXPECT_EQ(c["count1"]["state_class"], "total_increasing");
    for (const char *key : {"event2", "event3", "count2", "count3", "event6", "count6"})
        EXPECT_FALSE(c.contains(key)) << key;

    EXPECT_EQ(c["pulse6"]["platform"], "button");
    EXPECT_EQ(c["pulse6"]["command_topic"], "k/gate/channel/6/pulse");
    EXPECT_EQ(c["pulse6"]["payload_press"], "1000");
    EXPECT_EQ(c["pulse7"]["payload_press"], "500");
    EXPECT_EQ(c["ch6"]["platform"], "switch");

    // The cover's relays are the cover's: no switch, no button of their own.
    for (const char *key : {"ch4", "ch5", "pulse4", "pulse5", "pulse1"}) EXPECT_FALSE(c.contains(key)) << key;
    const nlohmann::json &cover = c["cover_gate"];
    EXPECT_EQ(cover["platform"], "cover");
    EXPECT_EQ(cover["unique_id"], "karvel_gate_cover_gate");
    EXPECT_EQ(cover["command_topic"], "k/gate/cover/gate/set");
    EXPECT_EQ(cover["set_position_topic"], "k/gate/cover/gate/position/set");
    EXPECT_EQ(cover["position_topic"], "k/gate/cover/gate/position");
    EXPECT_EQ(cover["state_topic"], "k/gate/cover/gate/state");
    for (const char *p : {"payload_open", "payload_close", "payload_stop"}) EXPECT_TRUE(cover.contains(p)) << p;
    EXPECT_EQ(cover["payload_open"], "OPEN");
    EXPECT_EQ(cover["state_closing"], "closing");
    // Every entity has an id of its own.
    std::set<std::string> ids;
    for (const auto &[key, e] : c.items()) EXPECT_TRUE(ids.insert(e["unique_id"].get<std::string>()).second) << key;
}

// A component sent before and gone now goes out as its platform alone
// until it comes back; the memory that holds them reads back what it wrote.
TEST(DaemonTopics, ARemovedComponentGoesOutAsItsPlatformAlone) {
    karveld::Config config;
    karveld::mqtt::Topics topics(config);
    karveld::UnitSection before = gate_section(), after = gate_section();
    after.unit.covers.clear();
    after.unit.per_channel[0].count = false;
    auto sent =
        karveld::mqtt::discovery_components(karveld::mqtt::discovery_message(topics, gate_state(), before, "1.0", ""));
    nlohmann::json m = karveld::mqtt::discovery_message(topics, gate_state(), after, "1.0", "", sent);
    const nlohmann::json &c = m["cmps"];
    EXPECT_EQ(c["cover_gate"], (nlohmann::json{{"platform", "cover"}}));
    EXPECT_EQ(c["count1"], (nlohmann::json{{"platform", "sensor"}}));
    // The relays' switches are back, whole.
    EXPECT_EQ(c["ch4"]["platform"], "switch");
    EXPECT_EQ(c["ch4"]["command_topic"], "karvel/gate/channel/4/set");
    EXPECT_EQ(c["event1"]["platform"], "event");

    karveld::mqtt::Remembered r{{"karvel/gate/cover/gate/state", "karvel/gate/channel/1/count"}, sent};
    EXPECT_EQ(karveld::mqtt::parse_remembered(karveld::mqtt::remembered_text(r)), r);
    for (const char *text : {"", "[]", "{\"topics\": 5}", "not json"})
        EXPECT_EQ(karveld::mqtt::parse_remembered(text), karveld::mqtt::Remembered{}) << text;
}
