// The engine against simulated units: polls, events, commands and their
// answers, availability, backoff, pulses and the policy on return.
#include "engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery.hpp"
#include "karvel.h"
#include "pins/sequences.h"

namespace karvel_engine_test {
namespace {

TEST_F(EngineTest, SnapshotThenEventsThenCommandsConfirmed) {
    start_units(3, 3); // channels 1-3 photocoupler inputs, 4-7 relays
    sims_[1]->set_inputs(0x05);
    ke::Engine engine(loop_, loops());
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

    Answer set, channels, bad, too_long, relay_only, unknown;
    engine.set_outputs("u2", 0x50, ke::Wait::none(), set.done());
    ASSERT_TRUE(run_until([&] { return set.calls > 0; }));
    EXPECT_EQ(set.result.result, 0);
    EXPECT_EQ(set.result.outputs, 0x50);
    EXPECT_EQ(sims_[2]->outputs(), 0x50);
    // Only channel 4 changes; 7 (bit 6) keeps the confirmed output.
    engine.set_channels("u2", 0x08, 0x08, ke::Wait::none(), channels.done());
    engine.set_channels("u2", 0x01, 0x01, ke::Wait::none(), relay_only.done());
    engine.pulse("u2", 8, 10ms, ke::Wait::none(), bad.done());
    engine.pulse("u2", 4, ke::Engine::longest_pulse + 1ms, ke::Wait::none(), too_long.done());
    engine.read_now("nobody", ke::Wait::none(), unknown.done());
    ASSERT_TRUE(
        run_until([&] { return channels.calls && relay_only.calls && bad.calls && too_long.calls && unknown.calls; }));
    EXPECT_EQ(channels.result.result, 0);
    EXPECT_EQ(sims_[2]->outputs(), 0x58);
    EXPECT_EQ(relay_only.result.result, ke::ENGINE_NOT_A_RELAY);
    EXPECT_EQ(bad.result.result, ke::ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(too_long.result.result, ke::ENGINE_BAD_ARGUMENT);
    EXPECT_EQ(unknown.result.result, ke::ENGINE_UNKNOWN_UNIT);
    run_for(50ms);
    for (Answer *a : {&set, &channels, &bad, &too_long, &relay_only, &unknown}) EXPECT_EQ(a->calls, 1);
}

TEST_F(EngineTest, CommandsTakeAnyCompletionToken) {
    namespace asio = boost::asio;
    start_units(1, 1); // channel 1 a photocoupler input, 2-7 relays
    ke::Engine engine(loop_, loops());
    engine.add_unit(unit_config(0));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));

    // A coroutine awaits each command in turn.
    std::vector<int> awaited;
    asio::co_spawn(
        loop_,
        [&]() -> asio::awaitable<void> {
            ke::CommandResult r = co_await engine.async_set_outputs("u0", 0x06, ke::Wait::none(), asio::use_awaitable);
            awaited.push_back(r.result);
            awaited.push_back(r.outputs);
            r = co_await engine.async_set_channels("u0", 0x01, 0x01, ke::Wait::none(), asio::use_awaitable);
            awaited.push_back(r.result);
            r = co_await engine.async_pulse("u0", 9, 10ms, ke::Wait::none(), asio::use_awaitable);
            awaited.push_back(r.result);
            // deferred: the operation is made first and started by co_await.
            auto read = engine.async_read_now("u0", ke::Wait::none(), asio::deferred);
            r = co_await std::move(read)(asio::use_awaitable);
            awaited.push_back(r.result);
            awaited.push_back(r.outputs);
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return awaited.size() == 6; }));
    EXPECT_EQ(awaited, (std::vector<int>{0, 0x06, ke::ENGINE_NOT_A_RELAY, ke::ENGINE_BAD_ARGUMENT, 0, 0x06}));

    // use_future, from another thread while the loop runs here.
    std::future<ke::CommandResult> future;
    std::thread caller([&] { future = engine.async_pulse("u0", 4, 20ms, ke::Wait::none(), asio::use_future); });
    caller.join();
    ASSERT_TRUE(run_until([&] { return future.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(future.get().outputs, 0x06 | 0x08);

    // A callback bound to another executor runs there, once, not in the loop.
    asio::io_context elsewhere;
    int calls = 0;
    ke::CommandResult bound;
    engine.async_read_now("nobody", ke::Wait::none(), asio::bind_executor(elsewhere, [&](ke::CommandResult r) {
                              calls++;
                              bound = r;
                          }));
    run_for(50ms);
    EXPECT_EQ(calls, 0);
    elsewhere.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bound.result, ke::ENGINE_UNKNOWN_UNIT);

    // A deferred operation does nothing until started, and a plain
    // callback is a token too.
    Answer later;
    auto op = engine.async_set_outputs("u0", 0x40, ke::Wait::none(), asio::deferred);
    run_for(50ms);
    EXPECT_EQ(sims_[0]->outputs() & 0x40, 0);
    std::move(op)(later.done());
    ASSERT_TRUE(run_until([&] { return later.calls > 0; }));
    EXPECT_EQ(later.result.result, 0);
    EXPECT_EQ(sims_[0]->outputs(), 0x40);
    run_for(50ms);
    EXPECT_EQ(later.calls, 1);
}

TEST_F(EngineTest, PulseSwitchesBackAcrossPolls) {
    start_units(1);
    ke::Engine engine(loop_, loops());
    engine.add_unit(unit_config(0, 20ms));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    Answer on;
    std::vector<ke::Event> confirmed;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::outputs_confirmed) confirmed.push_back(e);
    });
    engine.pulse("u0", 3, 300ms, ke::Wait::none(), on.done());
    ASSERT_TRUE(run_until([&] { return on.calls > 0; }));
    EXPECT_EQ(on.result.result, 0);
    EXPECT_EQ(sims_[0]->outputs(), 0x04);
    // The unit latches before its replies are in: wait for the confirmation.
    ASSERT_TRUE(run_until([&] { return confirmed.size() >= 2; }, 2s));
    EXPECT_EQ(sims_[0]->outputs(), 0);
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[1].new_bits, 0);
    // Switched back after its length, not before; polls ran meanwhile.
    // Measured from the switch-on's own event, stamped on the unit's loop
    // (the answer may cross to the caller's loop later).
    EXPECT_GE(confirmed[1].time - confirmed[0].time, 300ms);
    EXPECT_GT(sims_[0]->pin_connection_count(), 5);
}

// Each confirmed change of outputs says who asked for it: the command's
// source, the pulse's own end, or "other" when a poll finds the relays
// switched outside the engine; the unit's state keeps the last of them.
TEST_F(EngineTest, EveryConfirmedChangeCarriesItsSource) {
    start_units(1);
    ke::Engine engine(loop_, loops());
    engine.add_unit(unit_config(0, 20ms));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    EXPECT_EQ(engine.unit("u0")->source, "");
    std::vector<ke::Event> confirmed;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::outputs_confirmed) {
            confirmed.push_back(e);
        } else {
            EXPECT_EQ(e.source, "") << static_cast<int>(e.kind);
        }
    });
    struct Step {
        std::function<void(ke::CommandDone)> command; // null: the relays switched on the unit itself
        std::uint8_t outputs;
        const char *source;
    };
    const Step steps[] = {
        {[&](ke::CommandDone d) { engine.set_outputs("u0", 0x11, ke::Wait::none(), std::move(d), "mqtt"); }, 0x11,
         "mqtt"},
        {[&](ke::CommandDone d) {
             engine.set_channels("u0", 0x02, 0x02, ke::Wait::none(), std::move(d), "web:control");
         },
         0x13, "web:control"},
        {[&](ke::CommandDone d) { engine.set_outputs("u0", 0x01, ke::Wait::none(), std::move(d)); }, 0x01, "api"},
        {nullptr, 0x40, "other"},
        {[&](ke::CommandDone d) { engine.pulse("u0", 3, 50ms, ke::Wait::none(), std::move(d), "modbus"); }, 0x44,
         "modbus"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.source);
        const std::size_t before = confirmed.size();
        Answer a;
        if (step.command) step.command(a.done());
        else sims_[0]->set_outputs(step.outputs);
        ASSERT_TRUE(run_until([&] { return confirmed.size() > before; }));
        EXPECT_EQ(confirmed[before].new_bits, step.outputs);
        EXPECT_EQ(confirmed[before].source, step.source);
        EXPECT_EQ(confirmed[before].state.source, step.source);
        if (step.command) {
            EXPECT_EQ(a.result.result, 0);
        }
    }
    // The pulse ends by itself, as a change of its own.
    ASSERT_TRUE(run_until([&] { return confirmed.back().new_bits == 0x40; }, 2s));
    EXPECT_EQ(confirmed.back().source, "pulse");
    EXPECT_EQ(engine.unit("u0")->source, "pulse");
}

TEST_F(EngineTest, HundredUnitsSomeFaultyTheOthersKeepTheirPeriod) {
    const int count = 100;
    start_units(count);
    using karvel_sim::PinFault;
    PinFault trickle = PinFault::Segments({40});
    trickle.segment_gap_ms = 6000;
    // Unit i * 10 + 5 carries fault i, and the code its first poll must give.
    const struct {
        PinFault fault;
        int code;
    } faults[] = {{PinFault::Silent(), ERR_TIMEOUT_ONREAD},
                  {PinFault::CloseAfter(40), ERR_UNEXPECTEDEVENT_ONREAD},
                  {PinFault::StallAfter(40), ERR_TIMEOUT_ONREAD},
                  {PinFault::Delay(6000), ERR_TIMEOUT_ONREAD},
                  {trickle, ERR_TIMEOUT_ONREAD},
                  {PinFault::NoListener(), ERR_SENDERR},
                  {PinFault::Surplus(5), ERR_UNEXPECTEDEVENT_ONREAD}};
    const int faulty = static_cast<int>(std::size(faults));
    for (int i = 0; i < faulty; i++) sims_[static_cast<std::size_t>(i * 10 + 5)]->set_pin_fault(faults[i].fault);
    // The healthy units answer after 2 ms, as a unit on a real network might.
    for (int i = 0; i < count; i++)
        if (i % 10 != 5 || i / 10 >= faulty) sims_[static_cast<std::size_t>(i)]->set_pin_fault(PinFault::Delay(2));

    ke::Engine engine(loop_, loops());
    std::vector<int> offline_code(count, 1);
    std::uint64_t healthy_polls_at_first_timeout = ~0ull;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind != ke::EventKind::availability_changed || e.online) return;
        const int i = std::stoi(e.unit.substr(1));
        offline_code[static_cast<std::size_t>(i)] = e.code;
        if (e.code == ERR_TIMEOUT_ONREAD && healthy_polls_at_first_timeout == ~0ull)
            for (const auto &u : engine.snapshot())
                if (u.online) healthy_polls_at_first_timeout = std::min(healthy_polls_at_first_timeout, u.exchanges);
    });
    for (int i = 0; i < count; i++) engine.add_unit(unit_config(i));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));

    // A command for every unit, posted from another thread.
    std::vector<Answer> answers(count);
    std::thread poster([&] {
        for (int i = 0; i < count; i++)
            engine.set_outputs("u" + std::to_string(i), 0x11, ke::Wait::up_to(10s),
                               answers[static_cast<std::size_t>(i)].done());
    });
    poster.join();
    ASSERT_TRUE(run_until(
        [&] {
            return std::all_of(answers.begin(), answers.end(), [](const Answer &a) { return a.calls > 0; }) &&
                   healthy_polls_at_first_timeout != ~0ull;
        },
        30s));
    run_for(50ms);
    // While the silent units held their first exchanges for 5 s, every
    // healthy unit went on polling every 100 ms (50 polls; 10 is the bar).
    EXPECT_GE(healthy_polls_at_first_timeout, 10u);
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const auto &a = answers[static_cast<std::size_t>(i)];
        EXPECT_EQ(a.calls, 1);
        if (i % 10 == 5 && i / 10 < faulty) {
            EXPECT_EQ(offline_code[static_cast<std::size_t>(i)], faults[i / 10].code);
            EXPECT_NE(a.result.result, 0);
        } else {
            EXPECT_EQ(a.result.result, 0);
            EXPECT_EQ(sims_[static_cast<std::size_t>(i)]->outputs(), 0x11);
        }
    }
}

TEST_F(EngineTest, BackoffDoublesToItsCapAndEachChangeIsLoggedOnce) {
    start_units(1);
    sims_[0]->set_pin_fault(karvel_sim::PinFault::NoListener());
    ke::Options options;
    options.backoff_min = 50ms;
    options.backoff_max = 400ms;
    std::vector<std::string> lines;
    options.log = [&](const std::string &line) { lines.push_back(line); };
    ke::Engine engine(loop_, loops(options));
    std::vector<ke::Event> availability;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::availability_changed) availability.push_back(e);
    });
    engine.add_unit(unit_config(0));
    std::vector<Clock::time_point> failures;
    ASSERT_TRUE(run_until([&] {
        const auto u = *engine.unit("u0");
        if (u.failures > failures.size()) failures.push_back(Clock::now());
        return failures.size() >= 7;
    }));
    // The waits between attempts: 50, 100, 200, then 400 ms. The test sees
    // each failure when its loop slice ends, late by as much as a loaded
    // machine delays it, so a gap may look a quarter shorter; a backoff that
    // did not double would still fall short of it. On a loop of its own the
    // unit's counter is read through the caller's mirror, a hop behind.
    for (std::size_t k = 1; k < failures.size(); k++) {
        const auto expected = std::chrono::duration_cast<Clock::duration>(std::min(50ms * (1 << (k - 1)), 400ms));
        const auto margin = std::max<Clock::duration>(expected / 4, test_threads() > 1 ? 30ms : 0ms);
        EXPECT_GE(failures[k] - failures[k - 1], expected - margin) << "attempt " << k;
    }
    sims_[0]->clear_pin_fault();
    // The line of its return may come just after the event on another loop.
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online && lines.size() >= 2; }));
    ASSERT_EQ(availability.size(), 2u);
    EXPECT_FALSE(availability[0].online);
    EXPECT_EQ(availability[0].code, ERR_SENDERR);
    EXPECT_TRUE(availability[1].online);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("offline: ERR_SENDERR"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("back"), std::string::npos) << lines[1];
}

TEST_F(EngineTest, ASubscriberThatThrowsNeverStopsTheUnitAndIsLoggedOncePerKind) {
    start_units(1, 3);
    std::vector<std::string> lines;
    ke::Options options;
    options.log = [&](const std::string &line) { lines.push_back(line); };
    ke::Engine engine(loop_, loops(options));
    int thrown = 0;
    auto failing = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::inputs_changed) {
            thrown++;
            throw std::runtime_error("history: database or disk is full");
        }
        if (e.kind == ke::EventKind::outputs_confirmed) throw 7;
    });
    std::vector<ke::Event> seen;
    auto after = engine.subscribe(nullptr, [&](const ke::Event &e) { seen.push_back(e); });
    engine.add_unit(unit_config(0, 10ms));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    for (std::uint8_t level : {0x01, 0x02, 0x03, 0x04}) {
        sims_[0]->set_inputs(level);
        ASSERT_TRUE(run_until([&] { return engine.unit("u0")->inputs == level; }));
    }
    EXPECT_EQ(thrown, 4);
    Answer set;
    engine.set_outputs("u0", 0x10, ke::Wait::none(), set.done());
    ASSERT_TRUE(run_until([&] { return set.calls > 0; }));
    EXPECT_EQ(set.result.result, 0);
    // Still polled after every failure; the next subscriber got each event.
    const auto exchanges = engine.unit("u0")->exchanges;
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->exchanges >= exchanges + 3; }));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const ke::Event &e) { return e.kind == ke::EventKind::inputs_changed; }),
              4);
    std::vector<std::string> failures;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(failures),
                 [](const std::string &l) { return l.find("subscriber") != std::string::npos; });
    ASSERT_EQ(failures.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(failures[0].find("disk is full"), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("inputs_changed"), std::string::npos) << failures[0];
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("stopped") != std::string::npos; }),
              0);
}

// A unit's own retry cap holds its attempts however long it has been
// lost, so it is seen again within the cap once it answers; and the
// engine's default cap is 5 s, not the 30 s it was.
TEST_F(EngineTest, AUnitsRetryCapBoundsItsReturn) {
    EXPECT_EQ(ke::Options{}.backoff_max, 5000ms);
    start_units(1);
    sims_[0]->set_pin_fault(karvel_sim::PinFault::NoListener());

    ke::Options options;
    options.backoff_min = 20ms;
    options.backoff_max = 1h; // without the unit's cap, the waits would double past 1 s
    ke::Engine engine(loop_, loops(options));
    auto config = unit_config(0);
    config.retry_max = 150ms;
    engine.add_unit(config);
    std::vector<Clock::time_point> failures;
    ASSERT_TRUE(run_until([&] {
        if (engine.unit("u0")->failures > failures.size()) failures.push_back(Clock::now());
        return failures.size() >= 10;
    }));
    // 20, 40, 80, then 150 ms apart: never more than the cap and a margin.
    for (std::size_t k = 4; k < failures.size(); k++)
        EXPECT_LT(failures[k] - failures[k - 1], 150ms + 100ms) << "attempt " << k;
    sims_[0]->clear_pin_fault();
    const auto answered = Clock::now();
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    EXPECT_LT(Clock::now() - answered, 150ms + 200ms);
}

TEST_F(EngineTest, OnReturnPolicyAfterARestartWithOtherOutputs) {
    start_units(3);
    ke::Engine engine(loop_, loops(retried_every(20ms)));
    const ke::OnReturn policies[] = {ke::OnReturn::leave, ke::OnReturn::restore, ke::OnReturn::off};
    const std::uint8_t expected[] = {0x60, 0x15, 0x00};
    std::vector<ke::Event> events;
    auto sub = engine.subscribe({}, [&](const ke::Event &e) { events.push_back(e); });
    std::vector<Answer> set(3);
    for (int i = 0; i < 3; i++) {
        auto c = unit_config(i, 20ms);
        c.on_return = policies[i];
        engine.add_unit(c);
        engine.set_outputs(c.id, 0x15, ke::Wait::up_to(5s), set[static_cast<std::size_t>(i)].done());
    }
    ASSERT_TRUE(run_until([&] { return set[0].calls && set[1].calls && set[2].calls; }));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        auto &sim = sims_[static_cast<std::size_t>(i)];
        sim.reset(); // the unit switches off
        ASSERT_TRUE(run_until([&] { return !engine.unit("u" + std::to_string(i))->online; }));
        karvel_sim::UnitConfig c; // and starts again with other relays
        c.ip = unit_ip(i);
        c.outputs = 0x60;
        sim = std::make_unique<karvel_sim::Unit>(c);
        ASSERT_TRUE(sim->start());
    }
    ASSERT_TRUE(run_until([&] {
        for (int i = 0; i < 3; i++)
            if (engine.unit("u" + std::to_string(i))->outputs != expected[i]) return false;
        return true;
    }));
    run_for(100ms);
    for (int i = 0; i < 3; i++) EXPECT_EQ(sims_[static_cast<std::size_t>(i)]->outputs(), expected[i]) << i;
    EXPECT_EQ(engine.unit("u1")->commanded, 0x15);
    // The exchange that brings a unit back is itself the write on return:
    // no event after it went offline shows the outputs it fell back to,
    // and the new unit's first connection already wrote.
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const std::string id = "u" + std::to_string(i);
        bool lost = false;
        for (const ke::Event &e : events) {
            if (e.unit != id) continue;
            if (lost) {
                EXPECT_EQ(e.state.outputs, expected[i]) << "seq " << e.seq;
            }
            // The write on return says so; a unit left alone was found changed.
            if (lost && e.kind == ke::EventKind::outputs_confirmed) {
                EXPECT_EQ(e.source, i == 0 ? "other" : "on_return") << "seq " << e.seq;
            }
            lost = lost || (e.kind == ke::EventKind::availability_changed && !e.online);
        }
        EXPECT_TRUE(lost);
        EXPECT_EQ(sims_[static_cast<std::size_t>(i)]->pin_connections().front().outputs_after, expected[i]);
    }
}

// Outputs remembered from before a restart: the first exchange writes
// them, also when the unit answers only later, and every event says so.
TEST_F(EngineTest, RememberedOutputsAreTheFirstExchange) {
    start_units(3);
    sims_[1]->set_pin_fault(karvel_sim::PinFault::NoListener());
    ke::Engine engine(loop_, loops(retried_every(20ms)));
    std::vector<ke::Event> events;
    auto sub = engine.subscribe({}, [&](const ke::Event &e) { events.push_back(e); });
    for (int i = 0; i < 3; i++) {
        auto c = unit_config(i, 20ms);
        // The third leaves its outputs: it only keeps the memory, for later.
        c.on_return = i < 2 ? ke::OnReturn::restore : ke::OnReturn::leave;
        c.commanded = 0x07;
        engine.add_unit(c);
    }
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online && engine.unit("u2")->online; }));
    ASSERT_FALSE(engine.unit("u1")->online);
    sims_[1]->clear_pin_fault();
    ASSERT_TRUE(run_until([&] { return engine.unit("u1")->online; }));
    run_for(100ms);
    for (const ke::Event &e : events) {
        if (!e.state.known || e.unit == "u2") continue;
        EXPECT_EQ(e.state.outputs, 0x07) << e.unit << " seq " << e.seq;
    }
    for (std::size_t i = 0; i < 2; i++) {
        EXPECT_EQ(sims_[i]->outputs(), 0x07) << i;
        EXPECT_EQ(sims_[i]->pin_connections().front().outputs_after, 0x07) << i;
    }
    EXPECT_EQ(sims_[2]->outputs(), 0x00);
    EXPECT_EQ(engine.unit("u2")->commanded, 0x07);
}

TEST_F(EngineTest, TricklingUnitMeetsTheExchangeDeadline) {
    start_units(1);
    ke::Options options;
    options.exchange_deadline = 1000ms;
    ke::Engine engine(loop_, loops(options));
    engine.add_unit(unit_config(0, 1h));
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    // 5 bytes every 300 ms: no single wait runs out, the whole would take 6 s.
    auto trickle = karvel_sim::PinFault::Segments(std::vector<int>(20, 5));
    trickle.segment_gap_ms = 300;
    sims_[0]->set_pin_fault(trickle);
    Answer read;
    const auto start = Clock::now();
    engine.read_now("u0", ke::Wait::none(), read.done());
    ASSERT_TRUE(run_until([&] { return read.calls > 0; }));
    EXPECT_EQ(read.result.result, ke::ENGINE_EXCHANGE_DEADLINE);
    EXPECT_GE(read.at - start, 1000ms - 6ms);
    EXPECT_FALSE(engine.unit("u0")->online);
}

TEST_F(EngineTest, CommandGoesAheadOfThePolls) {
    start_units(1);
    sims_[0]->set_pin_fault(karvel_sim::PinFault::Delay(50));
    ke::Engine engine(loop_, loops());
    engine.add_unit(unit_config(0, 1ms)); // a poll is always due
    ASSERT_TRUE(run_until([&] { return sims_[0]->pin_connection_count() >= 3; }));
    const int before = sims_[0]->pin_connection_count();
    Answer set;
    engine.set_outputs("u0", 0x7f, ke::Wait::none(), set.done());
    ASSERT_TRUE(run_until([&] { return set.calls > 0; }));
    EXPECT_EQ(set.result.result, 0);
    // Only the poll under way when the command came ran before it. The
    // unit counts a connection once it sees the close, which may come
    // after the answer: wait for the write to be counted.
    std::size_t write = 0;
    ASSERT_TRUE(run_until([&] {
        const auto all = sims_[0]->pin_connections();
        write = all.size();
        for (std::size_t k = 0; k < all.size(); k++)
            if (all[k].states().size() == SCAN_RECORDS && all[k].states()[17] == 3) write = k;
        return write < all.size();
    }));
    EXPECT_LE(static_cast<int>(write), before + 1);
}

TEST_F(EngineTest, DebounceWaitsForTheSameLevelReadInARow) {
    start_units(1, 7);
    ke::Engine engine(loop_, loops());
    auto c = unit_config(0, 10ms);
    c.debounce = 3;
    engine.add_unit(c);
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->online; }));
    // Counted by the engine, whose count comes with the change (the unit
    // counts a connection only at its close).
    const std::uint64_t before = engine.unit("u0")->exchanges;
    sims_[0]->set_inputs(0x41);
    ASSERT_TRUE(run_until([&] { return engine.unit("u0")->inputs == 0x41; }));
    EXPECT_GE(engine.unit("u0")->exchanges - before, 3u);
}

TEST_F(EngineTest, EveryCommandAnsweredOnceWhateverBecomesOfIt) {
    start_units(3);
    sims_[0]->set_pin_fault(karvel_sim::PinFault::Delay(2000));
    sims_[1]->set_pin_fault(karvel_sim::PinFault::NoListener());
    Answer removed_waiting, offline, deadline, busy, full, stopped, cut, removing, behind_removal;
    {
        ke::Options options;
        options.backoff_min = 1h;
        ke::Engine engine(loop_, loops(options));
        engine.add_unit(unit_config(0, 1h));
        engine.add_unit(unit_config(1, 1h));
        ASSERT_TRUE(run_until([&] { return sims_[0]->wait_pin_accepts(1, 0) && engine.unit("u1")->failures; }));
        engine.read_now("u0", ke::Wait::none(), removed_waiting.done());
        engine.read_now("u1", ke::Wait::none(), offline.done());
        // The retry that a waiting command brings takes 2 s: the wait of
        // 100 ms runs out while it is under way, not when it ends.
        sims_[1]->set_pin_fault(karvel_sim::PinFault::Delay(2000));
        bool online_at_deadline = true;
        engine.read_now("u1", ke::Wait::up_to(100ms), [&, done = deadline.done()](const ke::CommandResult &r) {
            done(r);
            online_at_deadline = engine.unit("u1")->online;
        });
        // Behind an exchange that takes 2 s, a wait of 50 ms runs out first.
        engine.read_now("u0", ke::Wait::up_to(50ms), busy.done());
        ASSERT_TRUE(run_until([&] { return offline.calls && deadline.calls && busy.calls; }));
        EXPECT_FALSE(online_at_deadline);
        // A unit's queue holds 64 commands; the next fails at once.
        std::vector<Answer> queued(ke::Engine::queue_cap - 1);
        for (Answer &a : queued) engine.read_now("u0", ke::Wait::none(), a.done());
        engine.read_now("u0", ke::Wait::none(), full.done());
        ASSERT_TRUE(run_until([&] { return full.calls > 0; }));
        EXPECT_EQ(removed_waiting.calls, 0);
        EXPECT_EQ(sims_[0]->pin_connection_count(), 0);
        engine.remove_unit("u0");
        // On a loop of its own, the answers of the removal come just after.
        if (test_threads() > 1) {
            ASSERT_TRUE(run_until([&] {
                return std::all_of(queued.begin(), queued.end(), [](const Answer &a) { return a.calls > 0; });
            }));
        }
        for (Answer &a : queued) {
            EXPECT_EQ(a.calls, 1);
            EXPECT_EQ(a.result.result, ke::ENGINE_UNIT_REMOVED);
        }
        engine.add_unit(unit_config(0, 1h));
        ASSERT_TRUE(run_until([&] { return sims_[0]->wait_pin_accepts(2, 0); }));
        engine.read_now("u0", ke::Wait::none(), stopped.done());
        // An answer whose callback removes its unit: the command that
        // waits behind it is answered too.
        engine.add_unit(unit_config(2, 1h));
        ASSERT_TRUE(run_until([&] { return engine.unit("u2")->online; }));
        auto close = karvel_sim::PinFault::Delay(1000);
        close.close_after = 0;
        sims_[2]->set_pin_fault(close);
        engine.read_now("u2", ke::Wait::none(), cut.done());
        ASSERT_TRUE(run_until([&] { return sims_[2]->wait_pin_accepts(2, 0); }));
        engine.read_now("u2", ke::Wait::none(), [&, done = removing.done()](const ke::CommandResult &r) {
            done(r);
            engine.remove_unit("u2");
        });
        engine.read_now("u2", ke::Wait::up_to(10s), behind_removal.done());
        ASSERT_TRUE(run_until([&] { return behind_removal.calls > 0; }));
        run_for(20ms);
    }
    EXPECT_EQ(removed_waiting.result.result, ke::ENGINE_UNIT_REMOVED);
    EXPECT_EQ(offline.result.result, ke::ENGINE_UNIT_OFFLINE);
    EXPECT_EQ(deadline.result.result, ke::ENGINE_DEADLINE);
    EXPECT_EQ(busy.result.result, ke::ENGINE_DEADLINE);
    EXPECT_EQ(full.result.result, ke::ENGINE_BUSY);
    EXPECT_EQ(stopped.result.result, ke::ENGINE_STOPPED);
    EXPECT_EQ(cut.result.result, ERR_UNEXPECTEDEVENT_ONREAD);
    EXPECT_EQ(removing.result.result, ke::ENGINE_UNIT_OFFLINE);
    EXPECT_EQ(behind_removal.result.result, ke::ENGINE_UNIT_REMOVED);
    // Nothing of an answered command stays in the loop (behind_removal
    // asked to wait 10 s): the loop runs out of work.
    loop_.restart();
    loop_.run_for(3s);
    EXPECT_TRUE(loop_.stopped());
    for (Answer *a : {&removed_waiting, &offline, &deadline, &busy, &full, &stopped, &cut, &removing, &behind_removal})
        EXPECT_EQ(a->calls, 1);
}

// A flood of answers, each with a hardware address of its own: the search
// keeps 4,096 of them, says how many more it dropped, and still ends.
TEST_F(EngineTest, DiscoveryKeepsAtMostItsCapAndSaysSo) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(30718);
    inet_pton(AF_INET, "127.5.0.1", &at.sin_addr);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    const int answers = 5000;
    std::thread flood([&] {
        unsigned char query[64];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        if (recvfrom(sock, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &size) != 4) return;
        for (int k = 0; k < answers; k++) {
            unsigned char answer[30] = {};
            answer[24] = 0x00, answer[25] = 0x20, answer[26] = 0x4A;
            answer[27] = static_cast<unsigned char>(k >> 16);
            answer[28] = static_cast<unsigned char>(k >> 8);
            answer[29] = static_cast<unsigned char>(k);
            sendto(sock, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), size);
            if (k % 10 == 9) std::this_thread::sleep_for(1ms); // within the receiver's buffer, also when slow
        }
    });
    ke::Options options;
    options.networks = {"127.5.0.1"};
    std::vector<std::string> lines;
    options.log = [&](const std::string &line) { lines.push_back(line); };
    ke::Engine engine(loop_, loops(options));
    Discovered discovered;
    engine.discover(discovered.done());
    ASSERT_TRUE(run_until([&] { return discovered.calls > 0; }, 30s));
    flood.join();
    close(sock);
    EXPECT_EQ(discovered.result, 0);
    EXPECT_EQ(discovered.found.size(), ke::Engine::discovery_cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept the first 4096 units; "), std::string::npos) << lines[0];
    EXPECT_EQ(discovered.found.front().mac, "00-20-4A-00-00-00");
    EXPECT_EQ(discovered.found.front().ip, "127.5.0.1");
}

// What a search keeps: each (mac, ip) once and at most its cap, and of the
// answers beyond the cap only their count.
TEST(DiscoveryAnswers, EachOnceAndNothingRememberedBeyondTheCap) {
    ke::Answers answers;
    answers.cap = 3;
    const struct {
        const char *mac, *ip;
        bool kept;
    } rows[] = {
        {"A", "1", true},  {"A", "1", false}, {"A", "2", true},  {"B", "1", true},
        {"C", "1", false}, {"A", "2", false}, {"D", "1", false}, {"C", "1", false},
    };
    // With a cap of 3, A1, A2 and B1 fill it. The repeats of A1 and A2 are known and not counted;
    // C1, D1 and C1 again make dropped 3, since what is beyond the cap is not remembered and so
    // counts each time it comes.
    for (const auto &row : rows) EXPECT_EQ(answers.keep({row.mac, row.ip, "net"}), row.kept) << row.mac << row.ip;
    EXPECT_EQ(answers.seen.size(), 3u);
    EXPECT_EQ(answers.dropped, 3u);
}

} // namespace
} // namespace karvel_engine_test
