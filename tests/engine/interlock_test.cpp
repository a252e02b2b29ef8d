// Interlock groups and auto-off against a simulated unit: what its own
// record of latches shows, whoever asked.
#include "channels_fixture.h"

namespace karvel_engine_test {
namespace {

using Issue = std::function<void(ke::Engine &, ke::CommandDone)>;

// Each command that turns channel 5 on while 4 of its group is on: 4 goes
// off first, confirmed, and 5 on only after the dead time; the answer
// comes after 5 is on, and a command queued behind waits for it.
TEST_F(ChannelsTest, AnotherOfTheGroupGoesOffFirstThenTheDeadTime) {
    const std::pair<const char *, Issue> commands[] = {
        {"set_channels", [](ke::Engine &e, ke::CommandDone d) { e.set_channels("u0", CH5, CH5, ke::Wait::none(), d); }},
        {"set_outputs", [](ke::Engine &e, ke::CommandDone d) { e.set_outputs("u0", CH5 | CH6, ke::Wait::none(), d); }},
        {"pulse", [](ke::Engine &e, ke::CommandDone d) { e.pulse("u0", 5, 100ms, ke::Wait::none(), d); }},
    };
    constexpr auto wait = 300ms;
    auto engine = make_engine(grouped(wait));
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
    for (const auto &[name, issue] : commands) {
        SCOPED_TRACE(name);
        Answer on4, on5, behind;
        engine->set_channels("u0", CH4 | CH5, CH4, ke::Wait::none(), on4.done());
        ASSERT_TRUE(run_until([&] { return on4.calls == 1; }));
        ASSERT_EQ(sim().outputs() & (CH4 | CH5), CH4);
        sim().clear_observations();
        events_.clear();
        const auto asked = Clock::now();
        issue(*engine, on5.done());
        engine->set_channels("u0", CH7, CH7, ke::Wait::none(), behind.done());
        ASSERT_TRUE(run_until([&] { return on5.calls == 1 && behind.calls == 1; }));
        EXPECT_EQ(on5.result.result, 0);
        EXPECT_EQ(on5.result.outputs & (CH4 | CH5), CH5);
        EXPECT_LE(on5.at, behind.at);
        EXPECT_GE(on5.at - asked, wait);
        const auto latches = sim().latches();
        ASSERT_GE(latches.size(), 3u);
        EXPECT_EQ(latches[0].outputs & (CH4 | CH5), 0);
        EXPECT_EQ(latches[1].outputs & (CH4 | CH5), CH5);
        expect_interlocked(latches, CH4 | CH5, wait);
        // The first step's change carries its own source.
        ASSERT_FALSE(confirmed_by("interlock").empty());
        EXPECT_EQ(confirmed_by("interlock")[0].new_bits & (CH4 | CH5), 0);
        // Polls go on during the wait.
        EXPECT_GE(sim().pin_connection_count(), 4);
        engine->set_channels("u0", CH5 | CH6 | CH7, 0, ke::Wait::none(), nullptr);
        ASSERT_TRUE(run_until([&] { return (engine->unit("u0")->outputs & (CH5 | CH6 | CH7)) == 0; }));
    }
}

// A rule's command obeys the group as any caller's does.
TEST_F(ChannelsTest, ARuleObeysTheGroup) {
    constexpr auto wait = 200ms;
    auto engine = make_engine(grouped(wait));
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
    Answer on4;
    engine->set_channels("u0", CH4, CH4, ke::Wait::none(), on4.done());
    ASSERT_TRUE(run_until([&] { return on4.calls == 1; }));
    ke::Rule rule;
    rule.unit = rule.target = "u0";
    rule.channel = 1;
    rule.when = ke::Rule::When::rising;
    rule.target_channel = 5;
    rule.action = ke::Rule::Do::on;
    engine->set_rules({rule});
    sim().clear_observations();
    sim().set_inputs(CH1);
    ASSERT_TRUE(run_until([&] { return !confirmed_by("rule").empty(); }));
    EXPECT_EQ(sim().outputs(), CH5);
    const auto latches = sim().latches();
    ASSERT_EQ(latches.size(), 2u);
    EXPECT_EQ(latches[0].outputs, 0);
    expect_interlocked(latches, CH4 | CH5, wait);
    EXPECT_EQ(confirmed_by("interlock").size(), 1u);
}

// A unit found by mac takes its first command before any poll: what it
// has on is unknown then, so the group goes off first all the same.
TEST_F(ChannelsTest, AWriteBeforeTheFirstReadSwitchesTheGroupOffFirst) {
    constexpr auto wait = 200ms;
    sim().set_outputs(CH4);
    ke::Options o;
    o.networks = {unit_ip(0)};
    ke::Engine engine(loop_, loops(o));
    ke::UnitConfig config = grouped(wait);
    config.ip.clear();
    config.mac = unit_mac(0);
    engine.add_unit(config);
    Answer on5;
    engine.set_channels("u0", CH5, CH5, ke::Wait::up_to(10000ms), on5.done());
    ASSERT_TRUE(run_until([&] { return on5.calls == 1; }, 15s));
    EXPECT_EQ(on5.result.result, 0);
    EXPECT_EQ(sim().outputs(), CH5);
    const auto latches = sim().latches();
    ASSERT_EQ(latches.size(), 2u);
    EXPECT_EQ(latches[0].outputs, 0);
    EXPECT_GE(latches[1].at - latches[0].at, wait);
}

// A unit lost during the dead time: the waiting command fails, and the
// channel it asked for stays off once the unit is back.
TEST_F(ChannelsTest, AUnitLostDuringTheDeadTimeFailsTheWaitingCommand) {
    auto engine = make_engine(grouped(1000ms));
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
    Answer on4, on5;
    engine->set_channels("u0", CH4, CH4, ke::Wait::none(), on4.done());
    ASSERT_TRUE(run_until([&] { return on4.calls == 1; }));
    engine->set_channels("u0", CH5, CH5, ke::Wait::up_to(5000ms), on5.done());
    ASSERT_TRUE(run_until([&] { return !confirmed_by("interlock").empty(); }));
    sim().set_pin_fault(karvel_sim::PinFault::NoListener());
    ASSERT_TRUE(run_until([&] { return on5.calls == 1; }));
    EXPECT_NE(on5.result.result, 0);
    sim().clear_pin_fault();
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
    run_for(1200ms);
    EXPECT_EQ(sim().outputs(), 0);
    EXPECT_EQ(on5.calls, 1);
}

// A command that asks for two of a group at once, or of a cover's relays,
// fails with ENGINE_INTERLOCK and nothing is written.
TEST_F(ChannelsTest, TwoOfAGroupAtOnceAreRefused) {
    ke::UnitConfig config = grouped(0ms);
    config.covers = {ke::CoverConfig{"blind", 6, 7, 1000ms, 0, 0}};
    auto engine = make_engine(config);
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
    const std::pair<const char *, Issue> commands[] = {
        {"set_outputs", [](ke::Engine &e, ke::CommandDone d) { e.set_outputs("u0", CH4 | CH5, ke::Wait::none(), d); }},
        {"set_channels",
         [](ke::Engine &e, ke::CommandDone d) { e.set_channels("u0", CH4 | CH5, CH4 | CH5, ke::Wait::none(), d); }},
        {"cover relays",
         [](ke::Engine &e, ke::CommandDone d) { e.set_channels("u0", CH6 | CH7, CH6 | CH7, ke::Wait::none(), d); }},
    };
    for (const auto &[name, issue] : commands) {
        SCOPED_TRACE(name);
        sim().clear_observations();
        Answer refused;
        issue(*engine, refused.done());
        ASSERT_TRUE(run_until([&] { return refused.calls == 1; }));
        EXPECT_EQ(refused.result.result, ke::ENGINE_INTERLOCK);
        EXPECT_TRUE(sim().latches().empty());
        EXPECT_EQ(sim().outputs(), 0);
    }
}

// Two of a group found on (switched by someone else): the whole group
// goes off, with source interlock and one log line; the rest stays.
TEST_F(ChannelsTest, TwoOfAGroupFoundOnAreSwitchedOff) {
    auto engine = make_engine(grouped(100ms));
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
    sim().set_outputs(CH4 | CH5 | CH6);
    ASSERT_TRUE(run_until([&] { return !confirmed_by("interlock").empty(); }));
    ASSERT_TRUE(run_until([&] { return sim().outputs() == CH6; }));
    EXPECT_EQ(engine->unit("u0")->source, "interlock");
    run_for(100ms);
    EXPECT_EQ(sim().outputs(), CH6);
    EXPECT_EQ(log_count("found on together"), 1);
    EXPECT_EQ(confirmed_by("interlock").size(), 1u);
}

// Auto-off: after each switch-on, whoever made it; a new on restarts it,
// an off cancels it.
TEST_F(ChannelsTest, AutoOffFollowsEverySwitchOn) {
    constexpr auto after = 400ms;
    ke::UnitConfig config = grouped(0ms);
    config.per_channel[5].auto_off = after; // channel 6
    auto engine = make_engine(config);
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));

    // A command's on, again half-way: the off comes `after` past the second.
    Answer first, second;
    engine->set_channels("u0", CH6, CH6, ke::Wait::none(), first.done());
    ASSERT_TRUE(run_until([&] { return first.calls == 1; }));
    run_for(after / 2);
    engine->set_channels("u0", CH6, CH6, ke::Wait::none(), second.done());
    ASSERT_TRUE(run_until([&] { return second.calls == 1; }));
    ASSERT_TRUE(run_until([&] { return !confirmed_by("auto_off").empty(); }, 5s));
    EXPECT_GE(confirmed_by("auto_off")[0].time - second.at, after - 20ms);
    EXPECT_EQ(sim().outputs() & CH6, 0);

    // An on by someone else.
    events_.clear();
    sim().set_outputs(CH6);
    ASSERT_TRUE(run_until([&] { return engine->unit("u0")->outputs == CH6; }));
    const auto seen = Clock::now();
    ASSERT_TRUE(run_until([&] { return !confirmed_by("auto_off").empty(); }, 5s));
    EXPECT_GE(confirmed_by("auto_off")[0].time - seen, after - 20ms);

    // An off before the time cancels it: no auto-off follows.
    events_.clear();
    Answer on, off;
    engine->set_channels("u0", CH6, CH6, ke::Wait::none(), on.done());
    ASSERT_TRUE(run_until([&] { return on.calls == 1; }));
    engine->set_channels("u0", CH6, 0, ke::Wait::none(), off.done());
    ASSERT_TRUE(run_until([&] { return off.calls == 1; }));
    run_for(after + 200ms);
    EXPECT_TRUE(confirmed_by("auto_off").empty());
}

// A relay found on at the first exchange goes off that long after it.
TEST_F(ChannelsTest, AutoOffOfARelayFoundOnAtStart) {
    constexpr auto after = 300ms;
    sim().set_outputs(CH7);
    ke::UnitConfig config = unit_config(0, 50ms);
    config.per_channel[6].auto_off = after;
    const auto start = Clock::now();
    auto engine = make_engine(config);
    ASSERT_TRUE(run_until([&] { return !confirmed_by("auto_off").empty(); }, 5s));
    EXPECT_GE(confirmed_by("auto_off")[0].time - start, after);
    EXPECT_EQ(sim().outputs(), 0);
}

// Outputs restored that hold two of a group: the group stays off (logged);
// a restored channel of a group goes on only after the group was written
// off and the dead time, whatever the unit had on.
TEST_F(ChannelsTest, RestoreStaysInsideTheGroups) {
    constexpr auto wait = 250ms;
    {
        ke::UnitConfig config = grouped(wait);
        config.on_return = ke::OnReturn::restore;
        config.commanded = CH4 | CH5 | CH6;
        auto engine = make_engine(config);
        ASSERT_TRUE(run_until([&] { return engine->unit("u0")->online; }));
        run_for(100ms);
        EXPECT_EQ(sim().outputs(), CH6);
        EXPECT_EQ(log_count("left off"), 1);
    }
    sim().set_outputs(CH4);
    sim().clear_observations();
    ke::UnitConfig config = grouped(wait);
    config.id = "u0";
    config.on_return = ke::OnReturn::restore;
    config.commanded = CH5 | CH7;
    auto engine = make_engine(config);
    ASSERT_TRUE(run_until([&] { return sim().outputs() == (CH5 | CH7); }));
    const auto latches = sim().latches();
    ASSERT_GE(latches.size(), 2u);
    EXPECT_EQ(latches[0].outputs, CH7);
    expect_interlocked(latches, CH4 | CH5, wait);
    EXPECT_GE(latches[1].at - latches[0].at, wait);
    // The restored channel came back by the restore, not by another source.
    ASSERT_FALSE(confirmed_by("on_return").empty());
}

} // namespace
} // namespace karvel_engine_test
