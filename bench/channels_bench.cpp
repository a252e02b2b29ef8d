// The channel behaviours over the engine, with simulated units on
// loopback: which presses a 20 ms poll sees and how long its single,
// double and long decisions take, what an interlock adds beyond its wait,
// and the loop's CPU with 1000 units whose inputs drive rules.
//
//   channels_bench [UNITS (1000)]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench_common.h"
#include "loop_slices.h"
#include "karvel/engine.hpp"
#include "testnet.h"
#include "unit.h"

namespace {

namespace ke = karvel::engine;
using namespace std::chrono_literals;
using bench::run_for;
using bench::run_until;

std::string unit_ip(int i) { return "127.6." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
std::string unit_id(int i) { return "u" + std::to_string(i); }

bool all_online(const ke::Engine &engine) {
    for (const auto &u : engine.snapshot())
        if (!u.online) return false;
    return true;
}

// Unit i: channel 1 a photocoupler input, 2-7 relays.
ke::UnitConfig input_unit(int i, std::chrono::milliseconds poll) {
    ke::UnitConfig c;
    c.id = unit_id(i);
    c.ip = unit_ip(i);
    c.poll = poll;
    c.per_channel[0].press = true;
    return c;
}

// What the engine said of the presses: each event with its time.
struct Seen {
    std::mutex lock;
    std::map<std::string, std::vector<std::pair<ke::Press, bench::Clock::time_point>>> presses;
    void take(const ke::Event &e) {
        if (e.kind != ke::EventKind::press) return;
        std::lock_guard<std::mutex> g(lock);
        presses[e.unit].push_back({e.press, bench::Clock::now()});
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        presses.clear();
    }
};

// Drives every unit's channel 1 the same way from a thread of its own:
// steps of (level, hold), each unit's phase shifted by `shift` so that
// the units sample the gesture at different points of their polls.
void press_all(std::vector<std::unique_ptr<karvel_sim::Unit>> &sims, int n,
               const std::vector<std::pair<int, std::chrono::milliseconds>> &steps, std::chrono::microseconds shift,
               std::vector<bench::Clock::time_point> *starts) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            std::this_thread::sleep_for(shift * i);
            if (starts) (*starts)[(size_t)i] = bench::Clock::now();
            for (auto [level, hold] : steps) {
                sims[(size_t)i]->set_inputs((uint8_t)level);
                std::this_thread::sleep_for(hold);
            }
        });
    for (auto &t : threads) t.join();
}

void report(const char *what, std::vector<double> ms) {
    if (ms.empty()) {
        printf("    %-44s no events\n", what);
        return;
    }
    bench::Stats s = bench::summarize(ms);
    auto lowest = *std::min_element(ms.begin(), ms.end());
    printf("    %-44s min %6.1f  median %6.1f  max %6.1f ms  (%zu)\n", what, lowest, s.median, s.max, ms.size());
}

} // namespace

int main(int argc, char **argv) {
    int max_units = argc > 1 ? atoi(argv[1]) : 1000;
    if (max_units < 20 || max_units > 250 * 250) {
        fprintf(stderr, "usage: channels_bench [UNITS 20..62500]\n");
        return 2;
    }
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "channels_bench: %s\n", error.c_str());
        return 1;
    }
    bench::raise_file_limit();
    std::vector<std::unique_ptr<karvel_sim::Unit>> sims;
    for (int i = 0; i < max_units; i++) {
        karvel_sim::UnitConfig c;
        c.ip = unit_ip(i);
        c.photocouplers = 1;
        sims.emplace_back(new karvel_sim::Unit(c));
        if (!sims.back()->start(&error)) {
            fprintf(stderr, "channels_bench: unit %d: %s\n", i, error.c_str());
            return 1;
        }
    }
    printf("%d simulated units on loopback, channel 1 an input\n", max_units);

    // --- press events at 20 ms polls
    const int pressed = 20; // units pressed at once, each at its own phase
    {
        boost::asio::io_context io;
        ke::Engine engine(io);
        for (int i = 0; i < pressed; i++) engine.add_unit(input_unit(i, 20ms));
        run_until(io, [&] { return all_online(engine); });
        Seen seen;
        auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) { seen.take(e); });
        auto gesture = [&](const std::vector<std::pair<int, std::chrono::milliseconds>> &steps,
                           std::vector<bench::Clock::time_point> *starts) {
            std::thread t([&] { press_all(sims, pressed, steps, 1000us, starts); });
            run_for(io, 1500ms + std::chrono::milliseconds(pressed));
            t.join();
        };
        printf("  presses seen with poll_ms 20 (%d units, each at its own phase; press_double 400 ms):\n", pressed);
        printf("    %8s %12s\n", "press ms", "seen");
        int shortest_sure = 0;
        for (int length : {5, 10, 15, 20, 30, 40, 60}) {
            int seen_count = 0, tries = 0;
            for (int round = 0; round < 5; round++) {
                seen.clear();
                gesture({{1, std::chrono::milliseconds(length)}, {0, 0ms}}, nullptr);
                std::lock_guard<std::mutex> g(seen.lock);
                for (int i = 0; i < pressed; i++) seen_count += !seen.presses[unit_id(i)].empty();
                tries += pressed;
            }
            printf("    %8d %7d of %d\n", length, seen_count, tries);
            if (seen_count == tries && !shortest_sure) shortest_sure = length;
        }
        printf("    shortest press seen every time: %d ms\n", shortest_sure);

        // Each decision from the moment it could be made: single after the
        // release plus press_double, double at the second release, long
        // after press_long of holding.
        printf("  when each decision comes, after the moment it could first be made:\n");
        // Five rounds of a gesture: how long after `due` (from the gesture's
        // start) each event of the kind came.
        auto after_due = [&](const std::vector<std::pair<int, std::chrono::milliseconds>> &steps, ke::Press kind,
                             std::chrono::milliseconds due) {
            std::vector<double> ms;
            std::vector<bench::Clock::time_point> starts((size_t)pressed);
            for (int round = 0; round < 5; round++) {
                seen.clear();
                gesture(steps, &starts);
                std::lock_guard<std::mutex> g(seen.lock);
                for (int i = 0; i < pressed; i++)
                    for (auto [press, at] : seen.presses[unit_id(i)])
                        if (press == kind) ms.push_back(bench::micros(starts[(size_t)i] + due, at) / 1000);
            }
            return ms;
        };
        std::vector<double> single = after_due({{1, 100ms}, {0, 0ms}}, ke::Press::single, 100ms + 400ms);
        std::vector<double> dbl =
            after_due({{1, 100ms}, {0, 150ms}, {1, 100ms}, {0, 0ms}}, ke::Press::double_press, 350ms);
        std::vector<double> lng = after_due({{1, 1200ms}, {0, 0ms}}, ke::Press::long_press, 800ms);
        report("single, after release + press_double_ms:", single);
        report("double, after the second release:", dbl);
        report("long, after press_long_ms held:", lng);
    }

    // --- the interlock's latency beyond its wait
    {
        boost::asio::io_context io;
        ke::Engine engine(io);
        const auto wait = 100ms;
        ke::UnitConfig c = input_unit(0, 200ms);
        c.per_channel[0].press = false;
        c.interlock = {0b0000110}; // channels 2 and 3
        c.interlock_wait = wait;
        engine.add_unit(c);
        run_until(io, [&] { return all_online(engine); });
        // From the call to the answer, timed in the answer itself.
        auto command = [&](std::uint8_t mask, std::uint8_t values) {
            int result = 1;
            auto t0 = bench::Clock::now(), t1 = t0;
            engine.set_channels(unit_id(0), mask, values, ke::Wait::none(), [&](const ke::CommandResult &r) {
                t1 = bench::Clock::now();
                result = r.result;
            });
            run_until(io, [&] { return result != 1; });
            return result == 0 ? bench::micros(t0, t1) / 1000 : -1;
        };
        std::vector<double> plain, interlocked;
        command(0b0000110, 0b0000010); // channel 2 on: from here each switch-on waits for the other
        for (int k = 0; k < 200; k++) {
            plain.push_back(command(0b0010000, (k & 1) ? 0 : 0b0010000));    // channel 5, in no group
            double ms = command(0b0000110, (k & 1) ? 0b0000010 : 0b0000100); // the other of the group on
            if (ms >= 0) interlocked.push_back(ms - (double)wait.count());
        }
        printf("  a command that must first switch off the other of its group (interlock_wait_ms %lld):\n",
               (long long)wait.count());
        report("a command to a channel in no group:", plain);
        report("one through the interlock, less its wait:", interlocked);
    }

    // --- the loop's CPU with rules on 1000 units
    {
        const int n = max_units;
        std::vector<ke::Rule> rules;
        for (int i = 0; i < n; i++) {
            ke::Rule r;
            r.unit = unit_id(i);
            r.channel = 1;
            r.when = ke::Rule::When::change;
            r.target = unit_id((i + 1) % n); // another unit's relay follows each input
            r.target_channel = 2;
            r.action = ke::Rule::Do::follow;
            rules.push_back(r);
        }
        auto cpu_share = [&](bool with_rules, std::uint64_t *confirmed, std::uint64_t *exchanges) {
            boost::asio::io_context io;
            ke::Engine engine(io);
            for (int i = 0; i < n; i++) {
                ke::UnitConfig c = input_unit(i, 200ms);
                c.per_channel[0].press = false;
                engine.add_unit(c);
            }
            run_until(io, [&] { return all_online(engine); });
            if (with_rules) engine.set_rules(rules);
            std::atomic<std::uint64_t> outputs{0};
            auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
                if (e.kind == ke::EventKind::outputs_confirmed) outputs++;
            });
            std::atomic<bool> stop{false};
            std::thread toggler([&] {
                for (int level = 1; !stop; level ^= 1) {
                    for (int i = 0; i < n; i++) sims[(size_t)i]->set_inputs((uint8_t)level);
                    std::this_thread::sleep_for(1s);
                }
            });
            auto exchanged = [&] {
                std::uint64_t sum = 0;
                for (const auto &u : engine.snapshot()) sum += u.exchanges;
                return sum;
            };
            const std::uint64_t exchanges0 = exchanged();
            double cpu0 = bench::thread_cpu_us();
            auto t0 = bench::Clock::now();
            run_for(io, 10s);
            *exchanges = exchanged() - exchanges0;
            double share = (bench::thread_cpu_us() - cpu0) / bench::micros(t0, bench::Clock::now()) * 100;
            stop = true;
            toggler.join();
            *confirmed = outputs;
            return share;
        };
        std::uint64_t without_writes = 0, with_writes = 0, without_exchanges = 0, with_exchanges = 0;
        double without = cpu_share(false, &without_writes, &without_exchanges);
        double with = cpu_share(true, &with_writes, &with_exchanges);
        printf("  %d units polled every 200 ms, every input toggled each second, over 10 s:\n", n);
        printf("    the loop's CPU: %.1f %% without rules (%llu exchanges), %.1f %% with a follow rule per unit "
               "(%llu exchanges, %llu rule writes confirmed)\n",
               without, (unsigned long long)without_exchanges, with, (unsigned long long)with_exchanges,
               (unsigned long long)(with_writes - without_writes));
    }
    sims.clear();
    return 0;
}
