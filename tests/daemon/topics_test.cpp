// The MQTT room's pure parts: what a command's payload may say.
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
