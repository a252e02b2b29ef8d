// The engine against simulated units: polls, events, commands and their
// answers, availability, backoff, pulses and the policy on return.
#include "engine_fixture.h"

namespace karvel_engine_test {
namespace {

TEST_F(EngineTest, SnapshotThenEventsThenCommandsConfirmed) {
    start_units(3, 3); // channels 1-3 photocoupler inputs, 4-7 relays
    sims_[1]->set_inputs(0x05);
    ke::Engine engine(loop_);
    for (int i = 0; i < 3; i++) engine.add_unit(unit_config(i));
    std::vector<ke::UnitState> first;
    std::vector<ke::Event> events;
    auto sub = engine.subscribe([&](const std::vector<ke::UnitState> &s) { first = s; },
                                [&](const ke::Event &e) { events.push_back(e); });
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FALSE(first[0].known);
    ASSERT_TRUE(run_until([&] {
        auto s = engine.snapshot();
        return std::all_of(s.begin(), s.end(), [](const ke::UnitState &u) { return u.online; });
    }));
    auto u1 = *engine.unit("u1");
    EXPECT_EQ(u1.inputs, 0x05);
    EXPECT_EQ(u1.photocouplers, 0x07);
    EXPECT_EQ(u1.status, 7);

    sims_[1]->set_inputs(0x02);
    ASSERT_TRUE(run_until([&] { return engine.unit("u1")->inputs == 0x02; }));
    auto changed = std::find_if(events.begin(), events.end(),
                                [](const ke::Event &e) { return e.kind == ke::EventKind::inputs_changed; });
    ASSERT_NE(changed, events.end());
    EXPECT_EQ(changed->unit, "u1");
    EXPECT_EQ(changed->old_bits, 0x05);
    EXPECT_EQ(changed->new_bits, 0x02);
    EXPECT_EQ(changed->changed, 0x07);
    // Per unit, numbered on from the snapshot's without a gap.
    std::uint64_t seq = first[1].seq;
    for (const auto &e : events) {
        if (e.unit != "u1") continue;
        EXPECT_EQ(e.seq, ++seq);
    }

    Answer set, channels, bad, relay_only, unknown;
    engine.set_outputs("u2", 0x50, std::nullopt, set.done());
    ASSERT_TRUE(run_until([&] { return set.calls > 0; }));
    EXPECT_EQ(set.result.result, 0);
    EXPECT_EQ(set.result.outputs, 0x50);
    EXPECT_EQ(sims_[2]->outputs(), 0x50);
    // Only channel 4 changes; 7 (bit 6) keeps the confirmed output.
    engine.set_channels("u2", 0x08, 0x08, std::nullopt, channels.done());
    engine.set_channels("u2", 0x01, 0x01, std::nullopt, relay_only.done());
    engine.pulse("u2", 8, 10ms, std::nullopt, bad.done());
    engine.read_now("nobody", std::nullopt, unknown.done());
    ASSERT_TRUE(run_until([&] { return channels.calls && relay_only.calls && bad.calls && unknown.calls; }));
    EXPECT_EQ(channels.result.result, 0);
    EXPECT_EQ(sims_[2]->outputs(), 0x58);
    EXPECT_EQ(relay_only.result.result, ke::ENGINE_NOT_A_RELAY);
    EXPECT_EQ(bad.result.result, ke::ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(unknown.result.result, ke::ENGINE_UNKNOWN_UNIT);
    run_for(50ms);
    for (Answer *a : {&set, &channels, &bad, &relay_only, &unknown}) EXPECT_EQ(a->calls, 1);
}

TEST_F(EngineTest, PulseSwitchesBackAcrossPolls) {
    start_units(1);
    ke::Engine engine(loop_);
    engine.add_unit(unit_config(0, 20ms));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    Answer on;
    std::vector<ke::Event> confirmed;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::outputs_confirmed) confirmed.push_back(e);
    });
    engine.pulse("u0", 3, 300ms, std::nullopt, on.done());
    ASSERT_TRUE(run_until([&] { return on.calls > 0; }));
    EXPECT_EQ(on.result.result, 0);
    EXPECT_EQ(sims_[0]->outputs(), 0x04);
    ASSERT_TRUE(run_until([&] { return sims_[0]->outputs() == 0; }, 2s));
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[1].new_bits, 0);
    // Switched back after its length, not before; polls ran meanwhile.
    EXPECT_GE(confirmed[1].time - on.at, 300ms);
    EXPECT_GT(sims_[0]->pin_connection_count(), 5);
}

} // namespace
} // namespace karvel_engine_test
