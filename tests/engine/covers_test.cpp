// Covers against a simulated unit: motion from the relays, position by
// time and by the limit inputs, reversal through the interlock's wait.
#include "channels_fixture.h"

namespace karvel_engine_test {
namespace {

class CoversTest : public ChannelsTest {
protected:
    ke::CommandResult cover(ke::Engine &engine, const std::string &id, ke::CoverAction action, int position = 0) {
        Answer a;
        engine.cover("u0", id, action, position, ke::Wait::none(), a.done());
        EXPECT_TRUE(run_until([&] { return a.calls == 1; }));
        return a.result;
    }

    static ke::CoverState state_of(ke::Engine &engine, std::size_t i) { return engine.unit("u0")->covers.at(i); }

    std::vector<ke::CoverMotion> motions(const std::string &id) const {
        std::vector<ke::CoverMotion> out;
        for (const ke::Event &e : events_)
            if (e.kind == ke::EventKind::cover_changed && e.cover == id)
                for (const ke::CoverState &c : e.state.covers)
                    if (c.id == id) out.push_back(c.motion);
        return out;
    }
};

using M = ke::CoverMotion;

TEST_F(CoversTest, OpenedStoppedHalfWayReversedClosedByItsLimit) {
    constexpr auto wait = 200ms, travel = 1000ms;
    ke::UnitConfig config = unit_config(0, 20ms);
    config.interlock_wait = wait;
    config.covers = {ke::CoverConfig{"gate", 4, 5, travel, 2, 3}}; // limits: open 2, closed 3
    auto engine = make_engine(config);
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
    EXPECT_EQ(state_of(*engine, 0).position, std::nullopt);

    // Closed by its limit from an unknown position.
    EXPECT_EQ(cover(*engine, "gate", ke::CoverAction::close).result, 0);
    EXPECT_EQ(sim().outputs(), CH5);
    EXPECT_EQ(state_of(*engine, 0).motion, M::closing);
    sim().set_inputs(CH3);
    ASSERT_TRUE(run_until([&] { return state_of(*engine, 0).motion == M::closed; }));
    EXPECT_EQ(sim().outputs(), 0);
    EXPECT_EQ(state_of(*engine, 0).position, 0);
    EXPECT_EQ(engine->unit("u0")->source, "cover");
    sim().set_inputs(0);

    // Opened, stopped part-way: the position is the share of the travel run.
    sim().clear_observations();
    EXPECT_EQ(cover(*engine, "gate", ke::CoverAction::open).result, 0);
    run_for(400ms);
    EXPECT_EQ(cover(*engine, "gate", ke::CoverAction::stop).result, 0);
    EXPECT_EQ(sim().outputs(), 0);
    auto latches = sim().latches();
    ASSERT_EQ(latches.size(), 2u);
    const double ran = std::chrono::duration<double, std::milli>(latches[1].at - latches[0].at) / travel * 100;
    const ke::CoverState half = state_of(*engine, 0);
    EXPECT_EQ(half.motion, M::stopped);
    ASSERT_TRUE(half.position);
    EXPECT_GT(*half.position, 0);
    EXPECT_LT(*half.position, 100);
    EXPECT_NEAR(*half.position, ran, 10);

    // Reversed while opening: the open relay off, the wait, then close.
    sim().clear_observations();
    EXPECT_EQ(cover(*engine, "gate", ke::CoverAction::open).result, 0);
    const auto asked = Clock::now();
    EXPECT_EQ(cover(*engine, "gate", ke::CoverAction::close).result, 0);
    EXPECT_GE(Clock::now() - asked, wait);
    EXPECT_EQ(sim().outputs(), CH5);
    latches = sim().latches();
    ASSERT_EQ(latches.size(), 3u);
    EXPECT_EQ(latches[1].outputs, 0);
    expect_interlocked(latches, CH4 | CH5, wait);
    sim().set_inputs(CH3);
    ASSERT_TRUE(run_until([&] { return state_of(*engine, 0).motion == M::closed; }));
    EXPECT_EQ(state_of(*engine, 0).position, 0);
    EXPECT_EQ(motions("gate"), (std::vector<M>{M::closing, M::closed, M::opening, M::stopped, M::opening, M::stopped,
                                               M::closing, M::closed}));
}

// Without limits: a full travel (and a tenth) from an unknown position
// makes it known; a position is reached by time; toggle reverses the
// last direction or stops.
TEST_F(CoversTest, PositionByTimeAfterAFullTravel) {
    constexpr auto travel = 500ms;
    ke::UnitConfig config = unit_config(0, 20ms);
    config.covers = {ke::CoverConfig{"blind", 6, 7, travel, 0, 0}, ke::CoverConfig{"wrong", 2, 4, travel, 0, 0}};
    auto engine = make_engine(config);
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));

    // Never guessed: an intermediate position needs a known start.
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::position, 50).result, ke::ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(cover(*engine, "nobody", ke::CoverAction::open).result, ke::ENGINE_BAD_ARGUMENT);
    Answer out_of_range;
    engine->cover("u0", "blind", ke::CoverAction::position, 101, ke::Wait::none(), out_of_range.done());
    ASSERT_TRUE(run_until([&] { return out_of_range.calls == 1; }));
    EXPECT_EQ(out_of_range.result.result, ke::ENGINE_BAD_ARGUMENT);
    // A cover whose relay the unit reports as an input: refused, logged once.
    EXPECT_EQ(cover(*engine, "wrong", ke::CoverAction::open).result, ke::ENGINE_NOT_A_RELAY);
    run_for(100ms);
    EXPECT_EQ(log_count("photocoupler inputs"), 1);

    sim().clear_observations();
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::open).result, 0);
    ASSERT_TRUE(run_until([&] { return state_of(*engine, 0).motion == M::open; }, 5s));
    EXPECT_EQ(state_of(*engine, 0).position, 100);
    auto latches = sim().latches();
    ASSERT_EQ(latches.size(), 2u);
    EXPECT_GE(latches[1].at - latches[0].at, travel + travel / 10);

    sim().clear_observations();
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::position, 50).result, 0);
    EXPECT_EQ(sim().outputs(), CH7);
    ASSERT_TRUE(run_until([&] { return state_of(*engine, 0).motion == M::stopped; }, 5s));
    EXPECT_EQ(state_of(*engine, 0).position, 50);
    latches = sim().latches();
    ASSERT_EQ(latches.size(), 2u);
    EXPECT_GE(latches[1].at - latches[0].at, travel / 2);

    // Stopped after closing: toggle opens; a position behind reverses it
    // and is reached; moving, toggle stops.
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::toggle).result, 0);
    EXPECT_EQ(sim().outputs(), CH6);
    EXPECT_EQ(state_of(*engine, 0).motion, M::opening);
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::position, 20).result, 0);
    EXPECT_EQ(sim().outputs(), CH7);
    ASSERT_TRUE(run_until([&] { return state_of(*engine, 0).motion == M::stopped; }, 5s));
    EXPECT_EQ(state_of(*engine, 0).position, 20);
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::toggle).result, 0);
    EXPECT_EQ(sim().outputs(), CH6);
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::toggle).result, 0);
    EXPECT_EQ(sim().outputs(), 0);
    const ke::CoverState st = state_of(*engine, 0);
    EXPECT_EQ(st.motion, M::stopped);
    ASSERT_TRUE(st.position);
    EXPECT_GE(*st.position, 20);
    EXPECT_LT(*st.position, 100);
    // Where it is already: answered with nothing written.
    sim().clear_observations();
    EXPECT_EQ(cover(*engine, "blind", ke::CoverAction::position, *st.position).result, 0);
    EXPECT_TRUE(sim().latches().empty());
}

// A unit lost while its cover moves: the relays may have dropped at any
// time, so the position where it stopped is unknown, never guessed.
TEST_F(CoversTest, AUnitLostDuringAMotionLosesThePosition) {
    constexpr auto travel = 300ms;
    ke::UnitConfig config = unit_config(0, 20ms);
    config.covers = {ke::CoverConfig{"blind", 6, 7, travel, 0, 0}};
    ke::Options o = retried_every(50ms);
    ke::Engine engine(loop_, loops(o));
    engine.add_unit(config);
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    EXPECT_EQ(cover(engine, "blind", ke::CoverAction::open).result, 0);
    ASSERT_TRUE(run_until([&] { return state_of(engine, 0).motion == M::open; }, 5s));
    EXPECT_EQ(cover(engine, "blind", ke::CoverAction::position, 10).result, 0);
    sim().set_pin_fault(karvel_sim::PinFault::NoListener());
    ASSERT_TRUE(run_until([&] { return !engine.unit("u0")->online; }));
    sim().clear_pin_fault();
    ASSERT_TRUE(run_until([&] { return state_of(engine, 0).motion == M::stopped; }, 5s));
    EXPECT_EQ(state_of(engine, 0).position, std::nullopt);
    EXPECT_EQ(sim().outputs(), 0);
}

} // namespace
} // namespace karvel_engine_test
