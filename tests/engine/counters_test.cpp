// Counted inputs: rising edges of the debounced, inverted-where-asked
// levels, from the host's start values, an event per edge and per reset.
#include "engine_fixture.h"

#include <thread>

namespace karvel_engine_test {
namespace {

// Channel 1 counted from 41, channel 2 a normally closed contact counted
// from 0, channel 3 not counted; the contact's rest level reads 1.
ke::UnitConfig counted_config(ke::UnitConfig c) {
    c.per_channel[0].count = true;
    c.counts[0] = 41;
    c.per_channel[1].count = true;
    c.per_channel[1].invert = true;
    return c;
}

TEST_F(EngineTest, CountsRisingEdgesAfterInvertAndResets) {
    start_units(1, 3);
    sims_[0]->set_inputs(0x02);
    ke::Engine engine(loop_, loops());
    engine.add_unit(counted_config(unit_config(0, 20ms)));
    std::vector<ke::Event> counts;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::count_changed) counts.push_back(e);
    });
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    EXPECT_EQ(engine.unit("u0")->inputs, 0x00); // the contact at rest
    EXPECT_EQ(engine.unit("u0")->counted, 0x03);
    EXPECT_EQ(engine.unit("u0")->counts[0], 41u);

    for (int i = 0; i < 3; i++) {
        sims_[0]->set_inputs(0x05); // 1 and 3 high, the contact opened
        ASSERT_TRUE(run_until([&] { return engine.unit("u0")->inputs == 0x07; }));
        sims_[0]->set_inputs(0x02);
        ASSERT_TRUE(run_until([&] { return engine.unit("u0")->inputs == 0x00; }));
    }
    auto state = *engine.unit("u0");
    EXPECT_EQ(state.counts[0], 44u);
    EXPECT_EQ(state.counts[1], 3u);
    EXPECT_EQ(state.counts[2], 0u);
    ASSERT_EQ(counts.size(), 6u);
    std::uint64_t expect[2] = {41, 0};
    for (const ke::Event &e : counts) {
        ASSERT_TRUE(e.channel == 1 || e.channel == 2) << e.channel;
        const auto ch = static_cast<std::size_t>(e.channel - 1);
        EXPECT_EQ(e.state.counts[ch], ++expect[ch]);
    }

    // A reset from another thread, answered in the loop's.
    counts.clear();
    Answer reset;
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id answered_on;
    std::thread([&] {
        engine.reset_count("u0", 1, [&](const ke::CommandResult &r) {
            answered_on = std::this_thread::get_id();
            reset.done()(r);
        });
    }).join();
    ASSERT_TRUE(run_until([&] { return reset.calls == 1; }));
    EXPECT_EQ(reset.result.result, 0);
    EXPECT_EQ(answered_on, loop_thread);
    EXPECT_EQ(engine.unit("u0")->counts[0], 0u);
    EXPECT_EQ(engine.unit("u0")->counts[1], 3u);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].channel, 1);
    EXPECT_EQ(counts[0].state.counts[0], 0u);

    struct Refused {
        const char *unit;
        int channel, code;
    };
    for (const Refused &r : {Refused{"u0", 3, ke::ENGINE_BAD_ARGUMENT}, Refused{"u0", 0, ke::ENGINE_BAD_ARGUMENT},
                             Refused{"u0", 8, ke::ENGINE_BAD_ARGUMENT}, Refused{"nope", 1, ke::ENGINE_UNKNOWN_UNIT}}) {
        Answer a;
        engine.reset_count(r.unit, r.channel, a.done());
        ASSERT_TRUE(run_until([&] { return a.calls == 1; }));
        EXPECT_EQ(a.result.result, r.code) << r.unit << ":" << r.channel;
    }
    EXPECT_EQ(counts.size(), 1u);
}

TEST_F(EngineTest, AnUpdateKeepsLiveCountsAndStartsNewOnes) {
    start_units(1, 3);
    ke::Engine engine(loop_, loops());
    ke::UnitConfig config = counted_config(unit_config(0, 20ms));
    engine.add_unit(config);
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    sims_[0]->set_inputs(0x01);
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->counts[0] == 42u; }));

    // The same unit again: channel 1 keeps its count, channel 3 starts
    // at its given value, channel 2 is no longer counted.
    config.counts = {5, 5, 7, 0, 0, 0, 0};
    config.per_channel[1].count = false;
    config.per_channel[2].count = true;
    bool updated = false;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::unit_added) updated = true;
    });
    engine.add_unit(config);
    // On a loop of its own the update shows with its unit_added event, just
    // after; the edge's count_changed may still come before it.
    ASSERT_TRUE(run_until([&] { return updated; }));
    auto state = *engine.unit("u0");
    EXPECT_EQ(state.counted, 0x05);
    EXPECT_EQ(state.counts[0], 42u);
    EXPECT_EQ(state.counts[1], 0u);
    EXPECT_EQ(state.counts[2], 7u);
}

} // namespace
} // namespace karvel_engine_test
