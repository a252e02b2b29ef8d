// The engine against the floor of its exchange (floor.h: the same exchange
// by hand on raw epoll loops), side by side in one run, interleaved round
// by round, against the same simulated units: karvel-sim processes on
// loopback (sim_fleet.h), each unit answering after 2 ms. Every figure is
// printed beside the floor's and as a ratio to it:
// - rounds over N units polled once a second on 1, 4 and 8 loop threads,
//   and per exchange the loop threads' CPU time, system calls and heap
//   allocations;
// - 10,000 units on 8 threads, and their memory after an hour's worth of
//   rounds run back to back, with the failed exchanges;
// - command latency while 1000 units are polled at 1 Hz on 4 threads;
// - the healthy units' poll period with 1 % of the units silent;
// - and, for scale, the serial loop over the library's exports.
//
//   engine_bench [UNITS (10000)] [--per-process N (1000)] [--cycles C (10)]
//                [--hour-rounds R (3600)] [--samples FILE]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "bench_common.h"
#include "engine_group.h"
#include "floor.h"
#include "karvel.h"
#include "karvel/engine.hpp"
#include "sim_fleet.h"
#include "testnet.h"

namespace {

namespace ke = karvel::engine;
using namespace std::chrono_literals;
using bench::ThreadCosts;

// Unit i at 127.NET.(i / 250).(i % 250 + 1): 127.4 for the healthy units,
// 127.5 for the set with 1 % silent.
std::string unit_ip(int i, int net = 4) {
    return "127." + std::to_string(net) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}
bool silent_one(int i) { return i % 100 == 50; }
std::string unit_id(int i) { return "u" + std::to_string(i); }

std::vector<sockaddr_in> addresses(int n) {
    std::vector<sockaddr_in> a((size_t)n);
    for (int i = 0; i < n; i++) {
        a[(size_t)i].sin_family = AF_INET;
        a[(size_t)i].sin_port = htons(30704);
        inet_pton(AF_INET, unit_ip(i).c_str(), &a[(size_t)i].sin_addr);
    }
    return a;
}

// The engine's units 0..n-1, polled every `poll`, on `threads` loops.
std::unique_ptr<bench::EngineGroup> engines(int n, int threads, std::chrono::milliseconds poll, bool stagger,
                                            int net = 4) {
    ke::Options options;
    options.stagger = stagger;
    auto group = bench::make_engines(threads, options);
    for (int i = 0; i < n; i++) {
        ke::UnitConfig c;
        c.id = unit_id(i);
        c.ip = unit_ip(i, net);
        c.poll = poll;
        group->add_unit(i, c);
    }
    return group;
}

// What the units' states say together, read one unit at a time so that
// no large copy is made.
struct Tally {
    std::uint64_t exchanges = 0, failures = 0;
    int online = 0;
    std::chrono::system_clock::time_point first_start = std::chrono::system_clock::time_point::max();
    std::chrono::system_clock::time_point last_end{};
};

Tally tally(bench::EngineGroup &group, int n, bool (*skip)(int) = nullptr) {
    Tally t;
    const int k = group.engine_count();
    for (int loop = 0; loop < k; loop++) {
        ke::Engine &engine = group.engine_of(loop);
        std::promise<void> done;
        boost::asio::post(engine.loop(), [&] {
            for (int i = loop; i < n; i += k) {
                if (skip && skip(i)) continue;
                auto s = engine.unit(unit_id(i));
                if (!s) continue;
                t.exchanges += s->exchanges;
                t.failures += s->failures;
                t.online += s->online;
                t.first_start = std::min(t.first_start, s->last_seen - s->rtt);
                t.last_end = std::max(t.last_end, s->last_seen);
            }
            done.set_value();
        });
        done.get_future().wait();
    }
    return t;
}

double per(double total, double count) { return count > 0 ? total / count : 0; }

struct Series {
    std::vector<double> floor_ms, engine_ms;
    ThreadCosts floor_costs, engine_costs;
    double floor_exchanges = 0, engine_exchanges = 0;
    int floor_failed = 0;
    std::uint64_t engine_failed = 0;
    bool complete = true; // every engine round had one exchange at each unit
    int measured = 0;     // the engine's loop threads found and measured
};

void add(ThreadCosts *sum, const ThreadCosts &d) {
    sum->cpu_us += d.cpu_us;
    sum->user_us += d.user_us;
    sum->system_us += d.system_us;
    sum->syscalls = sum->syscalls < 0 || d.syscalls < 0 ? -1 : sum->syscalls + d.syscalls;
    sum->allocations += d.allocations;
}

// `cycles` periods of n units polled once a period on `threads` loops:
// the engine's round at the start of each, the floor's at 0.6 of it, each
// measured between the two.
Series polled_rounds(int n, int threads, int cycles, std::chrono::milliseconds period) {
    Series s;
    bench::FloorPool floor(addresses(n), threads);
    floor.round(); // warm-up
    const auto t0 = bench::Clock::now();
    auto group = engines(n, threads, period, false);
    group->start();
    s.measured = group->measured_threads();
    const auto offset = period * 6 / 10;
    // The first round, which also makes the loops' first allocations, is
    // left out.
    std::this_thread::sleep_until(t0 + period + offset);
    Tally before = tally(*group, n);
    ThreadCosts engine0 = group->costs();
    for (int c = 1; c <= cycles; c++) {
        ThreadCosts f0 = floor.costs();
        bench::FloorRound fr = floor.round();
        ThreadCosts f1 = floor.costs();
        add(&s.floor_costs, f1 - f0);
        s.floor_ms.push_back(fr.ms);
        s.floor_exchanges += fr.exchanges;
        s.floor_failed += fr.failed;

        std::this_thread::sleep_until(t0 + (c + 1) * period + offset);
        ThreadCosts engine1 = group->costs();
        Tally after = tally(*group, n);
        ThreadCosts engine2 = group->costs(); // the tally's own work is left out
        add(&s.engine_costs, engine1 - engine0);
        engine0 = engine2;
        const double exchanges = (double)(after.exchanges - before.exchanges);
        if (exchanges != n) s.complete = false;
        s.engine_exchanges += exchanges;
        s.engine_failed += after.failures - before.failures;
        s.engine_ms.push_back(std::chrono::duration<double, std::milli>(after.last_end - after.first_start).count());
        before = after;
    }
    return s;
}

struct Row {
    int n, threads;
    bench::Stats floor, engine;
};

void print_costs(const char *what, const Series &s) {
    const ThreadCosts &f = s.floor_costs, &e = s.engine_costs;
    const double fx = s.floor_exchanges, ex = s.engine_exchanges;
    printf("  %s, per exchange (loop threads):\n", what);
    printf("    %-22s %10s %10s %8s\n", "", "floor", "engine", "ratio");
    printf("    %-22s %10.1f %10.1f %8.2f\n", "CPU us (user + sys)", per(f.cpu_us, fx), per(e.cpu_us, ex),
           per(per(e.cpu_us, ex), per(f.cpu_us, fx)));
    printf("    %-22s %10.1f %10.1f\n", "  of it user us", per(f.user_us, fx), per(e.user_us, ex));
    printf("    %-22s %10.1f %10.1f\n", "  of it system us", per(f.system_us, fx), per(e.system_us, ex));
    if (f.syscalls >= 0 && e.syscalls >= 0)
        printf("    %-22s %10.2f %10.2f %8.2f\n", "system calls", per((double)f.syscalls, fx),
               per((double)e.syscalls, ex), per(per((double)e.syscalls, ex), per((double)f.syscalls, fx)));
    else printf("    system calls: not counted (%s)\n", bench::syscall_counting_problem().c_str());
    printf("    %-22s %10.2f %10.2f\n", "heap allocations", per((double)f.allocations, fx),
           per((double)e.allocations, ex));
}

// n units polled back to back until each had `rounds` exchanges: the
// resident memory and heap per unit along the way, and the failures.
void hour_of_rounds(int n, int threads, int rounds, FILE *samples) {
    malloc_trim(0);
    const long rss0 = bench::resident_kb();
    const size_t heap0 = mallinfo2().uordblks;
    auto group = engines(n, threads, 1ms, false);
    group->start();
    printf("  %d units polled back to back on %d threads, %d rounds (%.0f minutes' polling at 1 Hz):\n", n, threads,
           rounds, rounds / 60.0);
    printf("    %8s %10s %14s %14s %10s\n", "rounds", "seconds", "resident kB/u", "heap kB/u", "failed");
    const auto t0 = bench::Clock::now();
    size_t next = 0;
    const int marks[] = {10, 30, 100, 300, 1000, 1800, 2700, 3600, 7200};
    for (;;) {
        Tally t = tally(*group, n);
        const double done = (double)t.exchanges / n;
        bool mark = false;
        while (next < sizeof marks / sizeof marks[0] && marks[next] < rounds && done >= marks[next]) {
            mark = true;
            next++;
        }
        const bool last = done >= rounds;
        if (mark || last) {
            const double kb = (double)(bench::resident_kb() - rss0) / n;
            const double heap = (double)(mallinfo2().uordblks - heap0) / 1024 / n;
            const double s = bench::micros(t0, bench::Clock::now()) / 1e6;
            printf("    %8.0f %10.1f %14.2f %14.2f %10llu\n", done, s, kb, heap, (unsigned long long)t.failures);
            if (samples) fprintf(samples, "memory %.0f %.3f %.3f\n", done, kb, heap);
            if (last) {
                printf("    %.1f ms a round back to back; %llu of %llu exchanges failed\n", s * 1000 / done,
                       (unsigned long long)t.failures, (unsigned long long)t.exchanges);
                return;
            }
        }
        std::this_thread::sleep_for(200ms);
    }
}

// Commands from another thread, one every 5 ms to a unit picked at
// random, while n units are polled at 1 Hz on `threads` loops.
void command_latency(int n, int threads, FILE *samples) {
    auto group = engines(n, threads, 1000ms, true);
    group->start();
    for (int tries = 0; tally(*group, n).online < n && tries < 100; tries++) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1500ms);
    const int commands = 1000;
    std::vector<double> latency;
    std::mutex lock;
    std::condition_variable all_in;
    int answered = 0, failed = 0;
    unsigned seed = 1;
    for (int k = 0; k < commands; k++) {
        seed = seed * 1103515245u + 12345u;
        int i = (int)((seed >> 8) % (unsigned)n);
        auto sent = bench::Clock::now();
        group->engine_of(i).set_outputs(unit_id(i), (std::uint8_t)(k & 0x7f), ke::Wait::none(),
                                        [&, sent](const ke::CommandResult &r) {
                                            double us = bench::micros(sent, bench::Clock::now());
                                            std::lock_guard<std::mutex> g(lock);
                                            latency.push_back(us);
                                            failed += r.result != 0;
                                            if (++answered == commands) all_in.notify_all();
                                        });
        std::this_thread::sleep_for(5ms);
    }
    std::unique_lock<std::mutex> g(lock);
    all_in.wait_for(g, 30s, [&] { return answered == commands; });
    bench::Stats l = bench::summarize(latency);
    printf("  commands while %d units are polled at 1 Hz on %d threads: %d set_outputs, from the call to the "
           "confirmation:\n    p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed, %d unanswered\n",
           n, threads, commands, l.median / 1000, l.p99 / 1000, l.max / 1000, failed, commands - answered);
    if (samples)
        for (double us : latency) fprintf(samples, "command %.3f\n", us / 1000);
}

// The healthy units' mean poll period over 6 s, in ms, while n units at
// 127.NET.x.y are polled at 1 Hz on one loop.
double healthy_period(int n, int net) {
    auto group = engines(n, 1, 1000ms, true, net);
    group->start();
    std::this_thread::sleep_for(3s);
    const std::uint64_t before = tally(*group, n, silent_one).exchanges;
    auto t0 = bench::Clock::now();
    std::this_thread::sleep_for(6s);
    const std::uint64_t polls = tally(*group, n, silent_one).exchanges - before;
    const double ms = bench::micros(t0, bench::Clock::now()) / 1000;
    int healthy = 0;
    for (int i = 0; i < n; i++) healthy += !silent_one(i);
    return ms * healthy / (double)polls;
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

int take_number(int argc, char **argv, int *i) { return *i + 1 < argc ? atoi(argv[++*i]) : -1; }

} // namespace

int main(int argc, char **argv) {
    int max_units = 10000, per_process = 1000, cycles = 10, hour_rounds = 3600;
    const char *samples_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--samples") == 0 && i + 1 < argc) samples_path = argv[++i];
        else if (strcmp(argv[i], "--per-process") == 0) per_process = take_number(argc, argv, &i);
        else if (strcmp(argv[i], "--cycles") == 0) cycles = take_number(argc, argv, &i);
        else if (strcmp(argv[i], "--hour-rounds") == 0) hour_rounds = take_number(argc, argv, &i);
        else max_units = atoi(argv[i]);
    }
    if (max_units < 100 || max_units > 250 * 250 || per_process < 1 || cycles < 1 || hour_rounds < 0) {
        fprintf(stderr, "usage: engine_bench [UNITS 100..62500] [--per-process N] [--cycles C] "
                        "[--hour-rounds R] [--samples FILE]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0); // progress shows as it comes
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "engine_bench: %s\n", error.c_str());
        return 1;
    }
    // The floor and the engine each hold a socket per unit at once; each
    // simulator process a few per unit of its own (its limit is inherited).
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t soft = files.rlim_cur;
    bench::raise_file_limit();
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t needed_here = (rlim_t)max_units + 256, needed_sim = (rlim_t)std::min(max_units, per_process) * 6 + 64;
    printf("open-file limit raised from %llu to the hard limit %llu (this process needs about %llu, each "
           "simulator process about %llu)\n",
           (unsigned long long)soft, (unsigned long long)files.rlim_cur, (unsigned long long)needed_here,
           (unsigned long long)needed_sim);
    if (files.rlim_cur < std::max(needed_here, needed_sim)) {
        fprintf(stderr,
                "engine_bench: the hard open-file limit %llu is below the %llu needed: fewer units, or "
                "fewer per process\n",
                (unsigned long long)files.rlim_cur, (unsigned long long)std::max(needed_here, needed_sim));
        return 1;
    }
    const char given[16] = {0};
    Dv_OpenEx(given);

    std::vector<bench::SimUnit> units;
    for (int i = 0; i < max_units; i++) units.push_back({unit_ip(i), "delay=2"});
    bench::SimFleet fleet;
    auto s0 = bench::Clock::now();
    if (!fleet.start(KARVEL_SIM_PATH, units, per_process, &error)) {
        fprintf(stderr, "engine_bench: %s\n", error.c_str());
        return 1;
    }
    printf("%d simulated units in %d karvel-sim processes on loopback (127.4.x.y), each answering after 2 ms; "
           "started in %.0f ms, %.0f kB resident all together\n",
           max_units, fleet.processes(), bench::micros(s0, bench::Clock::now()) / 1000, (double)fleet.resident_kb());
    FILE *samples = samples_path ? fopen(samples_path, "w") : nullptr;

    // --- rounds polled once a second, floor and engine in turn
    printf("  a round over N units polled once a second (every 2 s above 1250 units a thread), median of %d "
           "(ms; from the first exchange's start to the last one's end):\n",
           cycles);
    printf("    %6s %7s %10s %10s %8s %10s %10s\n", "N", "threads", "floor", "engine", "ratio", "floor max",
           "engine max");
    std::vector<Row> rows;
    for (int threads : {1, 4, 8})
        for (int n : {10, 100, 1000, 3000, 10000}) {
            if (n > max_units || n > 2500 * threads) continue;
            Series s = polled_rounds(n, threads, cycles, n > 1250 * threads ? 2000ms : 1000ms);
            bench::Stats f = bench::summarize(s.floor_ms), e = bench::summarize(s.engine_ms);
            printf("    %6d %7d %10.2f %10.2f %8.2f %10.2f %10.2f%s%s\n", n, threads, f.median, e.median,
                   e.median / f.median, f.max, e.max, s.floor_failed || s.engine_failed ? "  (failures!)" : "",
                   s.complete ? "" : "  (a round was not whole)");
            if (s.measured != threads) printf("      (the engine's loop threads measured: %d)\n", s.measured);
            if (samples) fprintf(samples, "round %d %d %.3f %.3f\n", n, threads, f.median, e.median);
            if (n == 1000 && threads == 1) print_costs("1000 units, 1 thread", s);
            if (n == std::min(max_units, 10000) && threads == 8) {
                printf("    simulator threads during it: %ld for %d units\n", fleet.threads(), max_units);
                print_costs("the largest round, 8 threads", s);
                printf("    failed exchanges: floor %d, engine %llu\n", s.floor_failed,
                       (unsigned long long)s.engine_failed);
            }
        }

    // --- memory after an hour's worth of rounds
    if (hour_rounds > 0) hour_of_rounds(std::min(max_units, 10000), 8, hour_rounds, samples);

    // --- commands
    command_latency(std::min(max_units, 1000), 4, samples);

    // --- 1 % of the units silent
    {
        const int n = std::min(max_units, 1000);
        std::vector<bench::SimUnit> some_silent;
        for (int i = 0; i < n; i++) some_silent.push_back({unit_ip(i, 5), silent_one(i) ? "silent" : "delay=2"});
        bench::SimFleet silent_fleet;
        if (!silent_fleet.start(KARVEL_SIM_PATH, some_silent, per_process, &error)) {
            fprintf(stderr, "engine_bench: %s\n", error.c_str());
            return 1;
        }
        const double clean = healthy_period(n, 4), silent = healthy_period(n, 5);
        printf("  healthy units' poll period (1000 ms asked), %d units on one loop: %.2f ms without, %.2f ms with "
               "1 %% silent: %+.2f %%\n",
               n, clean, silent, (silent - clean) / clean * 100);
    }

    // --- the serial loop over the exports, for scale
    {
        const int n = std::min(max_units, 1000);
        std::vector<double> serial;
        for (int r = 0; r < 3; r++) serial.push_back(serial_round(n));
        printf("  serial Dv_Input loop over %d units: median %.1f ms a round\n", n, bench::summarize(serial).median);
        if (samples) fprintf(samples, "serial %d %.3f\n", n, bench::summarize(serial).median);
    }
    if (samples) fclose(samples);
    fleet.stop();
    Dv_Close();
    return 0;
}
