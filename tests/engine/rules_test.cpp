// Local rules: an input's event on one unit switches a relay of another,
// through the same commands as any caller's, with source::rule; a failed
// rule is logged once.
#include "engine_fixture.h"

#include <mutex>

namespace karvel_engine_test {
namespace {

using When = ke::Rule::When;
using Do = ke::Rule::Do;

// One confirmed change of the target's channel 5: its level and source.
struct Change {
    bool on;
    std::string source;
    bool operator==(const Change &) const = default;
};

struct RuleCase {
    const char *name;
    When when;
    Do action;
    bool target_on; // channel 5 of the target before the input moves
    std::vector<Step> steps;
    std::vector<Change> changes;
};

ke::Rule make_rule(int channel, When when, const std::string &target, int target_channel, Do action) {
    ke::Rule r;
    r.unit = "u0";
    r.channel = channel;
    r.when = when;
    r.target = target;
    r.target_channel = target_channel;
    r.action = action;
    return r;
}

class RuleTest : public EngineTest, public testing::WithParamInterface<RuleCase> {};

constexpr std::uint8_t TARGET = 0x10; // channel 5

// u0's channel 1 drives u1's channel 5; both units have inputs 1-3 and relays 4-7.
TEST_P(RuleTest, InputOfOneUnitSwitchesAnother) {
    const RuleCase &c = GetParam();
    start_units(2, 3);
    if (c.target_on) sims_[1]->set_outputs(TARGET);
    ke::Engine engine(loop_, loops());
    ke::UnitConfig input = unit_config(0, 20ms);
    input.per_channel[0].press = true;
    engine.add_unit(input);
    ke::UnitConfig target = unit_config(1, 20ms);
    target.per_channel[4].pulse = 300ms;
    engine.add_unit(target);
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online && engine.unit("u1")->online; }));

    engine.set_rules({make_rule(1, c.when, "u1", 5, c.action)});
    std::vector<Change> changes;
    bool previous = c.target_on;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.unit != "u1" || e.kind != ke::EventKind::outputs_confirmed) return;
        const bool on = e.new_bits & TARGET;
        if (on != previous || e.source == ke::source::rule) changes.push_back({on, e.source});
        previous = on;
    });
    drive(*sims_[0], c.steps);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ((sims_[1]->outputs() & TARGET) != 0, previous);
}

const Change ON{true, ke::source::rule}, OFF{false, ke::source::rule};

INSTANTIATE_TEST_SUITE_P(
    WhenTimesDo, RuleTest,
    testing::Values(
        RuleCase{"RisingOn", When::rising, Do::on, false, {{1, 300ms}, {0, 300ms}}, {ON}},
        RuleCase{"FallingOff", When::falling, Do::off, true, {{1, 300ms}, {0, 300ms}}, {OFF}},
        RuleCase{"ChangeToggle", When::change, Do::toggle, false, {{1, 300ms}, {0, 300ms}, {1, 300ms}}, {ON, OFF, ON}},
        RuleCase{"ChangeFollow", When::change, Do::follow, false, {{1, 300ms}, {0, 300ms}}, {ON, OFF}},
        RuleCase{"ChangeFollowInverted", When::change, Do::follow_inverted, true, {{1, 300ms}, {0, 300ms}}, {OFF, ON}},
        // A pulse without a length takes the target channel's (300 ms).
        RuleCase{
            "SinglePulse", When::single, Do::pulse, false, {{1, 150ms}, {0, 1500ms}}, {ON, {false, ke::source::pulse}}},
        RuleCase{"DoubleToggle",
                 When::double_press,
                 Do::toggle,
                 true,
                 {{1, 150ms}, {0, 150ms}, {1, 150ms}, {0, 900ms}},
                 {OFF}},
        RuleCase{"LongOn", When::long_press, Do::on, false, {{1, 1300ms}, {0, 900ms}}, {ON}}),
    [](const testing::TestParamInfo<RuleCase> &info) { return std::string(info.param.name); });

// A rule that cannot run is left out, and one whose command fails is
// logged once however often it fires; the others go on.
TEST_F(EngineTest, RulesThatFailAreLoggedOnce) {
    start_units(2, 3);
    std::mutex m;
    std::vector<std::string> lines;
    ke::Options options;
    options.log = [&](const std::string &line) {
        std::lock_guard lock(m);
        lines.push_back(line);
    };
    ke::Engine engine(loop_, loops(options));
    engine.add_unit(unit_config(0, 20ms));
    engine.add_unit(unit_config(1, 20ms));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online && engine.unit("u1")->online; }));

    engine.set_rules({make_rule(1, When::change, "nope", 5, Do::toggle),
                      make_rule(1, When::change, "u1", 2, Do::on), // channel 2 is an input
                      make_rule(1, When::rising, "u1", 6, Do::follow),
                      make_rule(1, When::change, "u1", 7, Do::follow)});
    for (std::uint8_t level : {1, 0, 1, 0}) {
        sims_[0]->set_inputs(level);
        ASSERT_TRUE(run_until([&] { return engine.unit("u1")->outputs == (level ? 0x40 : 0x00); }));
    }
    run_for(200ms);
    auto count = [&](const std::string &part) {
        std::lock_guard lock(m);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("rule u0:1 change -> nope:5 toggle failed: ENGINE_UNKNOWN_UNIT"), 1);
    EXPECT_EQ(count("rule u0:1 change -> u1:2 on failed: ENGINE_NOT_A_RELAY"), 1);
    EXPECT_EQ(count("rule u0:1 rising -> u1:6 follow left out"), 1);
    EXPECT_EQ(count("u1:7"), 0);

    // Replaced by none: the input moves on, nothing follows.
    engine.set_rules({});
    sims_[0]->set_inputs(1);
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->inputs == 1; }));
    run_for(200ms);
    EXPECT_EQ(engine.unit("u1")->outputs, 0x00);
}

} // namespace
} // namespace karvel_engine_test
