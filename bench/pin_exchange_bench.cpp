// Dv_InOut, Dv_Output and Dv_Input per call, each beside a raw socket
// client making the identical exchange (connect, the records in one send,
// the replies back, close), against the simulator and against a raw
// server that answers each batch in one write. Every combination runs in
// each round, so that all see the same machine at the same time, and the
// library and the raw client take turns at going first. Prints
// medians and p99 with the ratios library / raw client and simulator /
// raw server; --samples FILE writes every call's time for the plot.
//
//   pin_exchange_bench [ROUNDS] [--samples FILE]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "karvel.h"
#include "testnet.h"
#include "unit.h"

namespace {

struct Call {
    const char *name;
    std::vector<uint8_t> records;
    size_t expect;
    int (*library)(const char *ip);
};

int in_out(const char *ip) {
    int data, status;
    return Dv_InOut(ip, 0x55, &data, &status);
}
int output(const char *ip) { return Dv_Output(ip, 0x55); }
int input(const char *ip) {
    int data, status;
    return Dv_Input(ip, &data, &status);
}

struct Server {
    const char *name;
    const char *ip;
};

const Server SERVERS[] = {{"simulator", "127.0.0.1"}, {"raw server", "127.0.0.2"}};
const int SERVER_COUNT = 2;
enum { LIBRARY, RAW_CLIENT };

} // namespace

int main(int argc, char **argv) {
    int rounds = 1000;
    const char *samples_file = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--samples") == 0 && i + 1 < argc) samples_file = argv[++i];
        else rounds = atoi(argv[i]);
    }
    if (rounds < 10) {
        fprintf(stderr, "usage: pin_exchange_bench [ROUNDS >= 10] [--samples FILE]\n");
        return 2;
    }
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "pin_exchange_bench: %s\n", error.c_str());
        return 1;
    }
    karvel_sim::UnitConfig config;
    config.ip = SERVERS[0].ip;
    config.discovery = false;
    config.setup = false;
    karvel_sim::Unit unit(config);
    bench::RawServer raw_server;
    if (!unit.start(&error) || !raw_server.start(SERVERS[1].ip, &error)) {
        fprintf(stderr, "pin_exchange_bench: %s\n", error.c_str());
        return 1;
    }
    const char given[16] = {0};
    Dv_OpenEx(given);

    std::vector<Call> calls = {{"Dv_InOut", bench::scan_records(0x55, true), 100, in_out},
                               {"Dv_Output", bench::output_records(0x55), 85, output},
                               {"Dv_Input", bench::scan_records(0, false), 100, input}};
    // samples[call][server][client], microseconds
    std::vector<std::vector<std::vector<double>>> samples(
        calls.size(), std::vector<std::vector<double>>(SERVER_COUNT, std::vector<double>()));
    for (auto &by_server : samples)
        for (auto &s : by_server) s.resize(2 * (size_t)rounds);
    int warm_up = rounds / 10;
    for (int round = -warm_up; round < rounds; round++) {
        for (size_t c = 0; c < calls.size(); c++) {
            for (int s = 0; s < SERVER_COUNT; s++) {
                // Whichever client goes first after a call to the other
                // server pays some 20 us more, so the two take turns.
                int result = 0;
                bool ok = false;
                double took[2] = {0, 0};
                const int first = round & 1;
                for (int client : {first, 1 - first}) {
                    auto t0 = bench::Clock::now();
                    if (client == LIBRARY) result = calls[c].library(SERVERS[s].ip);
                    else ok = bench::raw_exchange(SERVERS[s].ip, calls[c].records, calls[c].expect);
                    took[client] = bench::micros(t0, bench::Clock::now());
                }
                if (result != 0 || !ok) {
                    fprintf(stderr, "pin_exchange_bench: %s against the %s failed (%d, raw %s)\n", calls[c].name,
                            SERVERS[s].name, result, ok ? "ok" : "failed");
                    return 1;
                }
                if (round < 0) continue;
                samples[c][(size_t)s][2 * (size_t)round + LIBRARY] = took[LIBRARY];
                samples[c][(size_t)s][2 * (size_t)round + RAW_CLIENT] = took[RAW_CLIENT];
            }
        }
    }
    Dv_Close();

    printf("%d calls each, interleaved in one run, on loopback; times in microseconds\n", rounds);
    printf("%-10s %-11s %17s %17s %17s\n", "", "", "library", "raw client", "library / raw");
    printf("%-10s %-11s %8s %8s %8s %8s %8s %8s\n", "export", "server", "median", "p99", "median", "p99", "median",
           "p99");
    std::vector<std::vector<bench::Stats>> library(calls.size());
    for (size_t c = 0; c < calls.size(); c++) {
        for (int s = 0; s < SERVER_COUNT; s++) {
            std::vector<double> lib, raw;
            for (int r = 0; r < rounds; r++) {
                lib.push_back(samples[c][(size_t)s][2 * (size_t)r + LIBRARY]);
                raw.push_back(samples[c][(size_t)s][2 * (size_t)r + RAW_CLIENT]);
            }
            bench::Stats l = bench::summarize(lib), w = bench::summarize(raw);
            library[c].push_back(l);
            printf("%-10s %-11s %8.1f %8.1f %8.1f %8.1f %8.3f %8.3f\n", calls[c].name, SERVERS[s].name, l.median, l.p99,
                   w.median, w.p99, l.median / w.median, l.p99 / w.p99);
        }
    }
    printf("library calls, simulator / raw server:");
    for (size_t c = 0; c < calls.size(); c++)
        printf("  %s median %.3f p99 %.3f", calls[c].name, library[c][0].median / library[c][1].median,
               library[c][0].p99 / library[c][1].p99);
    printf("\n");

    if (samples_file) {
        FILE *f = fopen(samples_file, "w");
        if (!f) {
            fprintf(stderr, "pin_exchange_bench: cannot write %s\n", samples_file);
            return 1;
        }
        fprintf(f, "# export server client microseconds\n");
        for (size_t c = 0; c < calls.size(); c++)
            for (int s = 0; s < SERVER_COUNT; s++)
                for (int r = 0; r < rounds; r++)
                    for (int client : {LIBRARY, RAW_CLIENT})
                        fprintf(f, "%s \"%s\" %s %.2f\n", calls[c].name, SERVERS[s].name,
                                client == LIBRARY ? "library" : "raw", samples[c][(size_t)s][2 * (size_t)r + client]);
        fclose(f);
    }
    return 0;
}
