// The engine against a serial loop over the exports, side by side in one
// run, with simulated units on loopback that answer after 2 ms: a round
// over N units, the same with 1 % of them silent, command latency while
// 1000 units are polled at 1 Hz, CPU time per exchange and memory per unit.
//
//   engine_bench [UNITS (1000)] [--samples FILE]
#include <malloc.h>
#include <sys/resource.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench_common.h"
#include "loop_slices.h"
#include "karvel.h"
#include "karvel/engine.hpp"
#include "testnet.h"
#include "unit.h"

namespace {

namespace ke = karvel::engine;
using namespace std::chrono_literals;
using bench::run_for;
using bench::run_until;

std::string unit_ip(int i) { return "127.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
std::string unit_id(int i) { return "u" + std::to_string(i); }
bool silent_one(int i) { return i % 100 == 50; } // 1 % of the units

// The time of it spent outside the kernel: the engine's own work, where
// the rest is mostly loopback TCP for both ends of each connection.
double thread_user_us() {
    rusage r;
    getrusage(RUSAGE_THREAD, &r);
    return (double)r.ru_utime.tv_sec * 1e6 + (double)r.ru_utime.tv_usec;
}

size_t heap_bytes() { return mallinfo2().uordblks; }

ke::UnitConfig config(int i, std::chrono::milliseconds poll) {
    ke::UnitConfig c;
    c.id = unit_id(i);
    c.ip = unit_ip(i);
    c.poll = poll;
    return c;
}

// One serial round: Dv_Input at each unit in turn, in ms.
double serial_round(int n) {
    auto t0 = bench::Clock::now();
    for (int i = 0; i < n; i++) {
        int data, status;
        Dv_Input(unit_ip(i).c_str(), &data, &status);
    }
    return bench::micros(t0, bench::Clock::now()) / 1000;
}

// One engine round: read_now at every unit that is not skipped, in ms
// until the last answer.
double engine_round(boost::asio::io_context &io, ke::Engine &engine, int n, bool skip_silent, int *failed) {
    int answered = 0, expected = 0;
    auto t0 = bench::Clock::now();
    for (int i = 0; i < n; i++) {
        if (skip_silent && silent_one(i)) continue;
        expected++;
        engine.read_now(unit_id(i), ke::Wait::none(), [&](const ke::CommandResult &r) {
            answered++;
            if (r.result != 0) ++*failed;
        });
    }
    run_until(io, [&] { return answered == expected; });
    return bench::micros(t0, bench::Clock::now()) / 1000;
}

bool all_online(const ke::Engine &engine, bool skip_silent) {
    for (const auto &u : engine.snapshot()) {
        if (skip_silent && silent_one(std::stoi(u.id.substr(1)))) continue;
        if (!u.online) return false;
    }
    return true;
}

// The mean poll period of the healthy units over `span`, in ms (the
// silent ones are whatever the simulator is set to).
double healthy_period(int n, std::chrono::milliseconds poll, std::chrono::milliseconds span) {
    boost::asio::io_context io;
    ke::Engine engine(io);
    for (int i = 0; i < n; i++) engine.add_unit(config(i, poll));
    run_until(io, [&] { return all_online(engine, true); });
    run_for(io, 2 * poll);
    auto count = [&] {
        std::uint64_t sum = 0;
        for (const auto &u : engine.snapshot())
            if (!silent_one(std::stoi(u.id.substr(1)))) sum += u.exchanges;
        return sum;
    };
    std::uint64_t before = count();
    auto t0 = bench::Clock::now();
    run_for(io, span);
    double ms = bench::micros(t0, bench::Clock::now()) / 1000;
    std::uint64_t polls = count() - before;
    int healthy = 0;
    for (int i = 0; i < n; i++) healthy += !silent_one(i);
    return ms * healthy / (double)polls;
}

} // namespace

int main(int argc, char **argv) {
    int max_units = 1000;
    const char *samples_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--samples") == 0 && i + 1 < argc) samples_path = argv[++i];
        else max_units = atoi(argv[i]);
    }
    if (max_units < 100 || max_units > 250 * 250) {
        fprintf(stderr, "usage: engine_bench [UNITS 100..62500] [--samples FILE]\n");
        return 2;
    }
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "engine_bench: %s\n", error.c_str());
        return 1;
    }
    bench::raise_file_limit();
    const char given[16] = {0};
    Dv_OpenEx(given);

    std::vector<std::unique_ptr<karvel_sim::Unit>> sims;
    for (int i = 0; i < max_units; i++) {
        karvel_sim::UnitConfig c;
        c.ip = unit_ip(i);
        sims.emplace_back(new karvel_sim::Unit(c));
        if (!sims.back()->start(&error)) {
            fprintf(stderr, "engine_bench: unit %d: %s\n", i, error.c_str());
            return 1;
        }
        sims.back()->set_pin_fault(karvel_sim::PinFault::Delay(2));
    }
    FILE *samples = samples_path ? fopen(samples_path, "w") : nullptr;
    printf("%d simulated units on loopback, each answering after 2 ms\n", max_units);

    // --- rounds, every unit healthy
    std::vector<int> sizes;
    for (int n : {10, 100, 1000})
        if (n <= max_units) sizes.push_back(n);
    printf("  a round over N units (median ms):\n");
    printf("    %6s %12s %12s %8s\n", "N", "serial", "engine", "ratio");
    double cpu_serial_us = 0, user_serial_us = 0;
    for (int n : sizes) {
        std::vector<double> serial, parallel;
        int serial_rounds = n >= 1000 ? 3 : 10;
        double cpu0 = bench::thread_cpu_us(), user0 = thread_user_us();
        for (int r = 0; r < serial_rounds; r++) serial.push_back(serial_round(n));
        if (n == sizes.back()) {
            cpu_serial_us = (bench::thread_cpu_us() - cpu0) / (serial_rounds * n);
            user_serial_us = (thread_user_us() - user0) / (serial_rounds * n);
        }
        boost::asio::io_context io;
        ke::Options options;
        options.stagger = false;
        ke::Engine engine(io, options);
        for (int i = 0; i < n; i++) engine.add_unit(config(i, 1h));
        run_until(io, [&] { return all_online(engine, false); });
        int failed = 0;
        double cpu1 = bench::thread_cpu_us();
        for (int r = 0; r < 20; r++) parallel.push_back(engine_round(io, engine, n, false, &failed));
        double busy = (bench::thread_cpu_us() - cpu1) / 20 / 1000;
        bench::Stats s = bench::summarize(serial), e = bench::summarize(parallel);
        printf("    %6d %12.1f %12.1f %7.0fx   loop busy %.1f ms a round%s\n", n, s.median, e.median,
               s.median / e.median, busy, failed ? "  (failures!)" : "");
        if (samples) fprintf(samples, "round %d %.3f %.3f\n", n, s.median, e.median);
    }

    // --- 1 % silent
    for (int i = 0; i < max_units; i++)
        if (silent_one(i)) sims[(size_t)i]->set_pin_fault(karvel_sim::PinFault::Silent());
    printf("  the same with 1 %% of the units silent (ms):\n");
    {
        double serial = serial_round(100);
        printf("    serial round over 100 units, 1 silent: %.1f\n", serial);
        if (samples) fprintf(samples, "silent_serial 100 %.3f\n", serial);
    }
    for (int n : sizes) {
        if (n < 100) continue;
        boost::asio::io_context io;
        ke::Options options;
        options.stagger = false;
        ke::Engine engine(io, options);
        for (int i = 0; i < n; i++) engine.add_unit(config(i, 1h));
        run_until(io, [&] { return all_online(engine, true); });
        std::vector<double> rounds;
        int failed = 0;
        for (int r = 0; r < 20; r++) rounds.push_back(engine_round(io, engine, n, true, &failed));
        printf("    engine round over the %d healthy of %d units: %.1f%s\n", n - n / 100, n,
               bench::summarize(rounds).median, failed ? "  (failures!)" : "");
    }
    {
        const int n = sizes.back();
        for (int i = 0; i < max_units; i++)
            if (silent_one(i)) sims[(size_t)i]->set_pin_fault(karvel_sim::PinFault::Delay(2));
        double clean = healthy_period(n, 1000ms, 6s);
        for (int i = 0; i < max_units; i++)
            if (silent_one(i)) sims[(size_t)i]->set_pin_fault(karvel_sim::PinFault::Silent());
        double silent = healthy_period(n, 1000ms, 6s);
        printf("    healthy units' poll period (1000 ms asked), %d units: %.2f ms without, %.2f ms with "
               "1 %% silent: %+.2f %%\n",
               n, clean, silent, (silent - clean) / clean * 100);
        for (int i = 0; i < max_units; i++)
            if (silent_one(i)) sims[(size_t)i]->set_pin_fault(karvel_sim::PinFault::Delay(2));
    }

    // --- commands while every unit is polled at 1 Hz; memory per unit
    {
        const int n = sizes.back();
        boost::asio::io_context io;
        size_t heap0 = heap_bytes();
        long rss0 = bench::resident_kb();
        auto engine = std::make_unique<ke::Engine>(io);
        for (int i = 0; i < n; i++) engine->add_unit(config(i, 1000ms));
        run_until(io, [&] { return all_online(*engine, false); });
        run_for(io, 1500ms);
        size_t heap1 = heap_bytes();
        long rss1 = bench::resident_kb();

        std::uint64_t exchanges0 = 0;
        for (const auto &u : engine->snapshot()) exchanges0 += u.exchanges;
        const int commands = 1000;
        std::vector<double> latency;
        std::mutex lock;
        std::atomic<int> answered{0};
        double cpu0 = bench::thread_cpu_us(), user0 = thread_user_us();
        auto t0 = bench::Clock::now();
        std::thread poster([&] {
            unsigned seed = 1;
            for (int k = 0; k < commands; k++) {
                seed = seed * 1103515245u + 12345u;
                int i = (int)((seed >> 8) % (unsigned)n);
                auto sent = bench::Clock::now();
                engine->set_outputs(unit_id(i), (std::uint8_t)(k & 0x7f), ke::Wait::none(),
                                    [&, sent](const ke::CommandResult &) {
                                        std::lock_guard<std::mutex> g(lock);
                                        latency.push_back(bench::micros(sent, bench::Clock::now()));
                                        answered++;
                                    });
                std::this_thread::sleep_for(5ms);
            }
        });
        run_until(io, [&] { return answered == commands; });
        poster.join();
        double span_s = bench::micros(t0, bench::Clock::now()) / 1e6;
        double cpu_us = bench::thread_cpu_us() - cpu0, user_us = thread_user_us() - user0;
        std::uint64_t exchanges1 = 0;
        for (const auto &u : engine->snapshot()) exchanges1 += u.exchanges;
        bench::Stats l = bench::summarize(latency);
        printf("  commands while %d units are polled at 1 Hz: %d commands over %.1f s, from the call to the "
               "confirmation:\n    p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
               n, commands, span_s, l.median / 1000, l.p99 / 1000, l.max / 1000);
        const double exchanges = (double)(exchanges1 - exchanges0);
        printf("  CPU time of the loop's thread per exchange: engine %.1f us (user %.1f us, %llu exchanges), "
               "serial loop %.1f us (user %.1f us)\n",
               cpu_us / exchanges, user_us / exchanges, (unsigned long long)(exchanges1 - exchanges0), cpu_serial_us,
               user_serial_us);
        printf("  memory per unit, %d units polled: heap %.2f kB, resident %.2f kB\n", n,
               (double)(heap1 - heap0) / 1024 / n, (double)(rss1 - rss0) / n);
        if (samples)
            for (double us : latency) fprintf(samples, "command %.3f\n", us / 1000);
        engine.reset();
    }
    if (samples) fclose(samples);
    sims.clear();
    Dv_Close();
    return 0;
}
