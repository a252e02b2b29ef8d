// The state object every room shows: a unit's counted channels and covers.
#include <gtest/gtest.h>

#include "shared/state_json.h"

TEST(DaemonStateJson, CountsOfCountedChannelsAndCoversWithTheirPosition) {
    karvel::engine::UnitState s;
    s.id = "gate";
    nlohmann::json none = karveld::state_json(s, {});
    EXPECT_EQ(none["counts"], nlohmann::json::object());
    EXPECT_EQ(none["covers"], nlohmann::json::object());

    s.counted = 0b0000101; // channels 1 and 3
    s.counts[0] = 12;
    s.counts[1] = 99; // not counted: not shown
    s.counts[2] = 0;
    using M = karvel::engine::CoverMotion;
    s.covers = {{"gate", M::opening, 40}, {"blind", M::stopped, std::nullopt}};
    nlohmann::json j = karveld::state_json(s, {});
    EXPECT_EQ(j["counts"], nlohmann::json::parse(R"({"1": 12, "3": 0})"));
    EXPECT_EQ(j["covers"], nlohmann::json::parse(
                               R"({"gate": {"state": "opening", "position": 40},
                                   "blind": {"state": "stopped", "position": null}})"));
}
