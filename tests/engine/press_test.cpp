// Press inputs on a unit polled at 20 ms: each gesture of input pulses
// gives exactly one event, at its time (a single only once the double's
// window has passed, a long while still held), and nothing else.
#include "engine_fixture.h"

namespace karvel_engine_test {
namespace {

struct Expected {
    ke::Press press;
    std::size_t step; // the step the bounds are counted from
    std::chrono::milliseconds at_least, at_most;
};

struct PressCase {
    const char *name;
    bool invert; // the contact is normally closed: its rest level reads 1
    std::vector<Step> steps;
    std::vector<Expected> expected;
};

class PressTest : public EngineTest, public testing::WithParamInterface<PressCase> {};

TEST_P(PressTest, OneEventPerGestureInTime) {
    const PressCase &c = GetParam();
    const std::uint8_t rest = c.invert ? 0x01 : 0x00;
    start_units(1, 3);
    sims_[0]->set_inputs(rest);
    ke::Engine engine(loop_, loops());
    ke::UnitConfig config = unit_config(0, 20ms);
    config.per_channel[0].press = true;
    config.per_channel[0].invert = c.invert;
    config.per_channel[0].press_double = 400ms;
    config.per_channel[0].press_long = 800ms;
    engine.add_unit(config);
    std::vector<ke::Event> presses;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::press) presses.push_back(e);
    });
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    run_for(100ms);

    std::vector<Step> steps = c.steps;
    for (Step &s : steps) s.inputs = static_cast<std::uint8_t>(s.inputs ^ rest);
    const auto began = drive(*sims_[0], steps);

    ASSERT_EQ(presses.size(), c.expected.size());
    for (std::size_t i = 0; i < presses.size(); i++) {
        const Expected &x = c.expected[i];
        EXPECT_EQ(presses[i].press, x.press) << i;
        EXPECT_EQ(presses[i].channel, 1);
        const auto after = presses[i].time - began[x.step];
        EXPECT_GE(after, x.at_least) << i;
        EXPECT_LE(after, x.at_most) << i;
    }
}

constexpr auto single = ke::Press::single;
constexpr auto double_press = ke::Press::double_press;
constexpr auto long_press = ke::Press::long_press;

INSTANTIATE_TEST_SUITE_P(
    Gestures, PressTest,
    testing::Values(
        // A single only once press_double has passed after the release.
        PressCase{"Single", false, {{1, 150ms}, {0, 1500ms}}, {{single, 1, 400ms, 1400ms}}},
        // A double at the second release, and no single before or after it.
        PressCase{"Double", false, {{1, 150ms}, {0, 150ms}, {1, 150ms}, {0, 1500ms}}, {{double_press, 3, 0ms, 350ms}}},
        // A long while still held, and nothing at its release.
        PressCase{"Long", false, {{1, 1300ms}, {0, 1500ms}}, {{long_press, 0, 800ms, 1250ms}}},
        // A second press after the window is a gesture of its own.
        PressCase{"TwoSingles",
                  false,
                  {{1, 150ms}, {0, 700ms}, {1, 150ms}, {0, 1500ms}},
                  {{single, 1, 400ms, 690ms}, {single, 3, 400ms, 1400ms}}},
        // A long, then a single: the long's release ends its gesture.
        PressCase{"LongThenSingle",
                  false,
                  {{1, 1300ms}, {0, 200ms}, {1, 150ms}, {0, 1500ms}},
                  {{long_press, 0, 800ms, 1250ms}, {single, 3, 400ms, 1400ms}}},
        // An inverted contact: the press is its opening.
        PressCase{"InvertedLong", true, {{1, 1300ms}, {0, 1500ms}}, {{long_press, 0, 800ms, 1250ms}}}),
    [](const testing::TestParamInfo<PressCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace karvel_engine_test
