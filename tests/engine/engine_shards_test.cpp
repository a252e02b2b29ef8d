// The engine over several loops: forty simulated units spread over four
// loops keep every guarantee of the single loop (commands from any thread
// answered once on the caller's thread, events in order and without gaps,
// the snapshot then the events), the automatic count starts loops as units
// come, and units beyond the open-file limit stay offline and say why.
#include "engine_fixture.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/bind_executor.hpp>

#include "karvel.h"

namespace karvel_engine_test {
namespace {

constexpr int UNITS = 40;

class EngineShardsTest : public EngineTest {
protected:
    static ke::Options on_loops(unsigned threads) {
        ke::Options o;
        o.threads = threads;
        return o;
    }

    void add_all(ke::Engine &engine, std::chrono::milliseconds poll) {
        for (int i = 0; i < UNITS; i++) engine.add_unit(unit_config(i, poll));
    }

    static bool all_online(const ke::Engine &engine) {
        auto all = engine.snapshot();
        return all.size() == UNITS &&
               std::all_of(all.begin(), all.end(), [](const ke::UnitState &u) { return u.online; });
    }

    // One answer per command, counted from whichever thread gives it.
    struct Tally {
        explicit Tally(std::size_t n) : calls(n), codes(n) {}
        std::vector<std::atomic<int>> calls;
        std::vector<std::atomic<int>> codes;
        std::atomic<int> elsewhere{0}; // answers given on another thread than the caller's
        std::thread::id caller = std::this_thread::get_id();
        ke::CommandDone done(std::size_t k) {
            return [this, k](const ke::CommandResult &r) {
                codes[k] = r.result;
                calls[k]++;
                if (std::this_thread::get_id() != caller) elsewhere++;
            };
        }
        bool all_answered() const {
            return std::all_of(calls.begin(), calls.end(), [](const std::atomic<int> &c) { return c > 0; });
        }
    };
};

// Checks what one subscriber is given: per unit, each event's seq one more
// than the last it saw (from the snapshot on), and the engine's own view
// of the unit at that moment the event's state.
struct Watcher {
    std::map<std::string, std::uint64_t> last;
    int events = 0, gaps = 0, stale = 0;
    std::unique_ptr<ke::Subscription> sub;

    void watch(ke::Engine &engine) {
        sub = engine.subscribe(
            [this](const std::vector<ke::UnitState> &all) {
                for (const auto &u : all) last[u.id] = u.seq;
            },
            [this, &engine](const ke::Event &e) {
                events++;
                auto it = last.find(e.unit);
                const std::uint64_t expected = it == last.end() ? 1 : it->second + 1;
                if (e.seq != expected || e.state.seq != e.seq) gaps++;
                last[e.unit] = e.seq;
                auto now = engine.unit(e.unit);
                if (!now || now->seq != e.seq || now->inputs != e.state.inputs) stale++;
            });
    }
};

TEST_F(EngineShardsTest, CommandsFromOtherThreadsAreAnsweredOnceOnTheCallersThread) {
    start_units(UNITS);
    ke::Engine engine(loop_, on_loops(4));
    add_all(engine, 20ms);
    ASSERT_TRUE(run_until([&] { return all_online(engine); }));

    constexpr int posters = 4, each = 60;
    Tally tally(posters * each);
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; p++)
        threads.emplace_back([&, p] {
            for (int k = 0; k < each; k++) {
                const auto n = static_cast<std::size_t>(p * each + k);
                const std::string id = "u" + std::to_string((p * each + k) % UNITS);
                const auto value = static_cast<std::uint8_t>(k & 0x7f);
                switch (k % 4) {
                case 0: engine.set_outputs(id, value, ke::Wait::up_to(10s), tally.done(n)); break;
                case 1: engine.set_channels(id, 0x03, value, ke::Wait::up_to(10s), tally.done(n)); break;
                case 2: engine.read_now(id, ke::Wait::up_to(10s), tally.done(n)); break;
                default:
                    engine.async_pulse(id, 5, 5ms, ke::Wait::up_to(10s),
                                       [done = tally.done(n)](ke::CommandResult r) { done(r); });
                }
            }
        });
    for (auto &t : threads) t.join();
    ASSERT_TRUE(run_until([&] { return tally.all_answered(); }, 20s));
    run_for(50ms);
    for (std::size_t k = 0; k < tally.calls.size(); k++) {
        EXPECT_EQ(tally.calls[k], 1) << k;
        EXPECT_EQ(tally.codes[k], 0) << k;
    }
    EXPECT_EQ(tally.elsewhere, 0);
    // A token's handler still runs on its own executor.
    boost::asio::io_context elsewhere;
    int bound = 0;
    engine.async_read_now("u7", ke::Wait::none(), boost::asio::bind_executor(elsewhere, [&](ke::CommandResult r) {
                              bound += r.result == 0 ? 1 : 100;
                          }));
    run_for(100ms);
    EXPECT_EQ(bound, 0);
    elsewhere.run();
    EXPECT_EQ(bound, 1);
}

// While units on the other loops change their inputs, subscribers that
// come at any moment (one from inside another's callback) get a snapshot
// and then every event, none missing, none twice; the engine's view of a
// unit during its event is the state after it.
TEST_F(EngineShardsTest, SnapshotThenEveryEventWhileUnitsOnOtherLoopsChange) {
    start_units(UNITS, 7);
    ke::Engine engine(loop_, on_loops(4));
    std::vector<std::unique_ptr<Watcher>> watchers;
    watchers.push_back(std::make_unique<Watcher>());
    watchers.back()->watch(engine);
    add_all(engine, 5ms);
    ASSERT_TRUE(run_until([&] { return all_online(engine); }));

    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (std::uint8_t v = 1; !done; v = static_cast<std::uint8_t>((v + 1) & 0x7f)) {
            for (auto &sim : sims_) sim->set_inputs(v);
            std::this_thread::sleep_for(2ms); // a change every few polls
        }
    });
    auto nested = std::make_unique<Watcher>();
    auto trigger = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::inputs_changed && !nested->sub) nested->watch(engine);
    });
    for (int k = 0; k < 8; k++) {
        const int before = watchers.back()->events;
        ASSERT_TRUE(run_until([&] { return watchers.back()->events > before + 50; }));
        watchers.push_back(std::make_unique<Watcher>());
        watchers.back()->watch(engine);
    }
    ASSERT_TRUE(run_until([&] { return watchers.back()->events > 200; }));
    done = true;
    changer.join();
    trigger.reset();
    watchers.push_back(std::move(nested));
    for (std::size_t w = 0; w < watchers.size(); w++) {
        SCOPED_TRACE("subscriber " + std::to_string(w));
        EXPECT_GT(watchers[w]->events, 0);
        EXPECT_EQ(watchers[w]->gaps, 0);
        EXPECT_EQ(watchers[w]->stale, 0);
    }
    // Every unit changed, whichever loop it is on.
    for (const auto &[id, seq] : watchers.front()->last) EXPECT_GT(seq, 3u) << id;
}

// Units removed and the engine destroyed with commands queued on every
// loop, some under way on slow units: each command answered once, on the
// caller's thread; and commands posted to an engine whose loop never runs
// are answered when it and the loop go.
TEST_F(EngineShardsTest, RemovalAndDestructionAnswerEveryCommandInFlightOnce) {
    start_units(UNITS);
    for (int i = 0; i < UNITS; i += 2)
        sims_[static_cast<std::size_t>(i)]->set_pin_fault(karvel_sim::PinFault::Delay(300));
    constexpr int rounds = 8;
    Tally tally(UNITS * rounds * 2);
    {
        ke::Engine engine(loop_, on_loops(4));
        add_all(engine, 20ms);
        ASSERT_TRUE(run_until([&] { return all_online(engine); }));
        auto post_round = [&](int from) {
            std::thread poster([&, from] {
                for (int k = 0; k < UNITS * rounds; k++) {
                    const std::string id = "u" + std::to_string(k % UNITS);
                    engine.set_outputs(id, static_cast<std::uint8_t>(k & 0x7f), ke::Wait::up_to(10s),
                                       tally.done(static_cast<std::size_t>(from + k)));
                }
            });
            poster.join();
        };
        post_round(0);
        run_for(30ms);
        for (int i = 0; i < UNITS; i += 5) engine.remove_unit("u" + std::to_string(i));
        run_for(30ms);
        // The second round is queued on every loop as the engine goes.
        post_round(UNITS * rounds);
    }
    // What was posted to the caller's loop is answered as it runs.
    loop_.restart();
    loop_.poll();
    EXPECT_TRUE(tally.all_answered());
    std::map<int, int> by_code;
    for (std::size_t k = 0; k < tally.calls.size(); k++) {
        EXPECT_EQ(tally.calls[k], 1) << k;
        by_code[tally.codes[k]]++;
    }
    EXPECT_EQ(tally.elsewhere, 0);
    EXPECT_GT(by_code[ke::ENGINE_UNIT_REMOVED] + by_code[ke::ENGINE_UNKNOWN_UNIT], 0);
    EXPECT_GT(by_code[ke::ENGINE_STOPPED], 0);
    for (const auto &[code, count] : by_code)
        EXPECT_TRUE(code == 0 || code == ke::ENGINE_UNIT_REMOVED || code == ke::ENGINE_UNKNOWN_UNIT ||
                    code == ke::ENGINE_STOPPED)
            << ke::code_name(code) << " x" << count;

    // A caller's loop that never runs: the engine's destructor answers what
    // reached its loops, the caller's loop's end what waits in it.
    Tally unrun(UNITS * 2);
    {
        boost::asio::io_context never;
        {
            ke::Engine engine(never, on_loops(4));
            add_all(engine, 1h);
            std::thread poster([&] {
                for (int k = 0; k < UNITS; k++) {
                    engine.read_now("u" + std::to_string(k), ke::Wait::none(), unrun.done(static_cast<std::size_t>(k)));
                    engine.read_now("nobody", ke::Wait::none(), unrun.done(static_cast<std::size_t>(UNITS + k)));
                }
            });
            poster.join();
        }
    }
    // The engine's own loops ran theirs: answered, or stopped on the way.
    for (std::size_t k = 0; k < unrun.calls.size(); k++) {
        EXPECT_EQ(unrun.calls[k], 1) << k;
        if (k < UNITS) {
            EXPECT_TRUE(unrun.codes[k] == 0 || unrun.codes[k] == ke::ENGINE_STOPPED) << k;
        } else {
            EXPECT_EQ(unrun.codes[k], ke::ENGINE_STOPPED) << k;
        }
    }
    EXPECT_EQ(unrun.elsewhere, 0);
}

// A rule: each unit's input switches the next unit's relay, commanded
// from inside the event's callback, across loops.
TEST_F(EngineShardsTest, ARuleCommandsFromInsideItsSubscription) {
    start_units(UNITS, 0x01); // channel 1 an input, 2-7 relays
    ke::Engine engine(loop_, on_loops(4));
    Tally tally(UNITS);
    auto rule = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind != ke::EventKind::inputs_changed) return;
        const int i = std::stoi(e.unit.substr(1));
        const auto next = static_cast<std::size_t>((i + 1) % UNITS);
        engine.set_channels("u" + std::to_string(next), 0x02, (e.new_bits & 1) ? 0x02 : 0, ke::Wait::up_to(5s),
                            tally.done(static_cast<std::size_t>(i)), "rule");
    });
    add_all(engine, 10ms);
    ASSERT_TRUE(run_until([&] { return all_online(engine); }));
    for (auto &sim : sims_) sim->set_inputs(0x01);
    ASSERT_TRUE(run_until([&] { return tally.all_answered(); }));
    run_for(50ms);
    for (int i = 0; i < UNITS; i++) {
        const auto k = static_cast<std::size_t>(i);
        EXPECT_EQ(tally.calls[k], 1) << i;
        EXPECT_EQ(tally.codes[k], 0) << i;
        EXPECT_EQ(sims_[k]->outputs(), 0x02) << i;
        EXPECT_EQ(engine.unit("u" + std::to_string(i))->source, "rule") << i;
    }
    EXPECT_EQ(tally.elsewhere, 0);
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// A joined thread leaves /proc/self/task a moment after join returns (the
// kernel reaps it after waking the joiner): the count is waited for.
bool threads_back_to(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (thread_count() != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The automatic count: no thread while 100 units fit the caller's loop,
// then one loop per 100 units up to the cores (at most 8); all joined when
// the engine goes. An explicit count starts its threads at once.
TEST_F(EngineShardsTest, LoopsStartAsUnitsComeAndEndWithTheEngine) {
    const std::size_t before = thread_count();
    const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    {
        ke::Engine engine(loop_, retried_every(1h)); // threads = 0
        for (int i = 0; i < 100; i++) engine.add_unit(unit_config(i, 1h));
        EXPECT_EQ(thread_count(), before);
        for (int i = 100; i < 250; i++) engine.add_unit(unit_config(i, 1h));
        EXPECT_EQ(thread_count(), before + std::min<std::size_t>(cores, 3) - 1);
        // A unit's place is for its life: commands reach every one of them.
        Tally tally(250);
        for (int i = 0; i < 250; i++)
            engine.read_now("u" + std::to_string(i), ke::Wait::none(), tally.done(static_cast<std::size_t>(i)));
        ASSERT_TRUE(run_until([&] { return tally.all_answered(); }));
        for (int i = 0; i < 250; i++) EXPECT_NE(tally.codes[static_cast<std::size_t>(i)], ke::ENGINE_UNKNOWN_UNIT);
    }
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
    {
        ke::Engine engine(loop_, on_loops(3));
        EXPECT_EQ(thread_count(), before + 2);
    }
    EXPECT_TRUE(threads_back_to(before)) << thread_count() << " threads, " << before << " before";
}

// In a child of its own, whose open-file limits it lowers: the engine
// raises the soft limit to the hard one, and the units beyond what the
// hard one allows stay offline with ENGINE_FILE_LIMIT, the figures said
// once in the log.
TEST(EngineFiles, UnitsBeyondTheHardLimitStayOfflineAndSayWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        rlimit lowered{30, 100};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) _exit(2);
        int failures = 0;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) fprintf(stderr, "failed: %s\n", what.c_str()), failures++;
        };
        for (unsigned threads : {1u, 4u}) {
            boost::asio::io_context loop;
            std::vector<std::string> lines;
            ke::Options o;
            o.threads = threads;
            o.backoff_min = o.backoff_max = 1h;
            o.log = [&](const std::string &line) { lines.push_back(line); };
            ke::Engine engine(loop, o);
            rlimit now{};
            getrlimit(RLIMIT_NOFILE, &now);
            check(now.rlim_cur == 100, "the soft limit raised to the hard one");
            // 64 kept back, one a unit: 36 units fit under 100.
            for (int i = 0; i < 40; i++) {
                ke::UnitConfig c;
                c.id = "u" + std::to_string(i);
                c.ip = unit_ip(i);
                c.poll = 1h;
                engine.add_unit(c);
            }
            const auto end = Clock::now() + 10s;
            auto all_tried = [&] {
                auto all = engine.snapshot();
                return std::all_of(all.begin(), all.end(), [](const ke::UnitState &u) { return u.failures > 0; });
            };
            while (Clock::now() < end && !all_tried()) {
                loop.restart();
                loop.run_for(5ms);
            }
            check(engine.unit("u35")->result == ERR_SENDERR,
                  "u35 tried its unit: " + std::string(ke::code_name(engine.unit("u35")->result)));
            for (const char *id : {"u36", "u39"})
                check(engine.unit(id)->result == ke::ENGINE_FILE_LIMIT,
                      std::string(id) + " refused: " + ke::code_name(engine.unit(id)->result));
            const auto figures = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                return l.find("unit u36 needs 101 open files, the hard limit is 100") != std::string::npos;
            });
            check(figures == 1, "the figures logged once");
            const auto limit_lines = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                return l.find("open files") != std::string::npos;
            });
            check(limit_lines == 1, "and no other line of them");
        }
        _exit(failures == 0 ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace karvel_engine_test
