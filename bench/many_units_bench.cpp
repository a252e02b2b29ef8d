// The simulator with many units in one process (1000 by default, each on
// an address of its own on loopback, every port served): the start-up
// time, the memory and threads they take, and Dv_InOut at the first and
// at the last unit, called in turn. Prints the figures and the ratio.
//
//   many_units_bench [UNITS] [ROUNDS]
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "karvel.h"
#include "testnet.h"
#include "unit.h"

namespace {

// Unit i at 127.1.(i / 250).(i % 250 + 1).
std::string unit_ip(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

std::string unit_mac(int i) {
    char text[18];
    snprintf(text, sizeof text, "00-20-4A-00-%02X-%02X", (i >> 8) & 0xFF, i & 0xFF);
    return text;
}

bool exchange(const std::string &ip, std::vector<double> *us) {
    int data, status;
    auto t0 = bench::Clock::now();
    int result = Dv_InOut(ip.c_str(), 0x55, &data, &status);
    us->push_back(bench::micros(t0, bench::Clock::now()));
    return result == 0;
}

} // namespace

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 500;
    if (count < 2 || count > 250 * 250 || rounds < 10) {
        fprintf(stderr, "usage: many_units_bench [UNITS 2..62500] [ROUNDS >= 10]\n");
        return 2;
    }
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "many_units_bench: %s\n", error.c_str());
        return 1;
    }
    bench::raise_file_limit();
    const char given[16] = {0};
    Dv_OpenEx(given);
    long rss_before = bench::resident_kb();
    int threads_before = bench::thread_count();

    std::vector<std::unique_ptr<karvel_sim::Unit>> units;
    auto t0 = bench::Clock::now();
    for (int i = 0; i < count; i++) {
        units.emplace_back(new karvel_sim::Unit(unit_ip(i), unit_mac(i)));
        if (!units.back()->start(&error)) {
            fprintf(stderr, "many_units_bench: unit %d: %s\n", i, error.c_str());
            return 1;
        }
    }
    double start_ms = bench::micros(t0, bench::Clock::now()) / 1000;
    long rss_after = bench::resident_kb();
    int threads_after = bench::thread_count();

    std::string last_ip = unit_ip(count - 1);
    std::vector<double> first, last, scratch;
    for (int r = 0; r < rounds / 10; r++) { // warm up
        exchange(unit_ip(0), &scratch);
        exchange(last_ip, &scratch);
    }
    for (int r = 0; r < rounds; r++) {
        if (!exchange(unit_ip(0), &first) || !exchange(last_ip, &last)) {
            fprintf(stderr, "many_units_bench: an exchange failed\n");
            return 1;
        }
    }
    auto t1 = bench::Clock::now();
    units.clear();
    double stop_ms = bench::micros(t1, bench::Clock::now()) / 1000;
    Dv_Close();

    bench::Stats f = bench::summarize(first), l = bench::summarize(last);
    printf("%d simulated units in one process, every port served, on loopback\n", count);
    printf("  start-up: %.0f ms, %.3f ms per unit; stopping all: %.0f ms\n", start_ms, start_ms / count, stop_ms);
    printf("  resident memory %ld kB -> %ld kB, %.1f kB per unit; threads %d -> %d\n", rss_before, rss_after,
           (double)(rss_after - rss_before) / count, threads_before, threads_after);
    printf("  Dv_InOut, %d calls each, times in microseconds:\n", rounds);
    printf("    first of %-5d       median %8.1f   p99 %8.1f\n", count, f.median, f.p99);
    printf("    last of %-5d        median %8.1f   p99 %8.1f\n", count, l.median, l.p99);
    printf("  ratio last / first: median %.3f, p99 %.3f\n", l.median / f.median, l.p99 / f.p99);
    return 0;
}
