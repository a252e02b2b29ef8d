// Dv_Get_IPAddress with the unit on the host's first network (a private
// test network), against its pacing floor: 100 ms before the query,
// 10 ms after the send, 10 ms after the answer. Prints the median, p99
// and maximum of the calls and their ratio to the floor.
//
//   discovery_bench [ROUNDS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "karvel.h"
#include "testnet.h"
#include "unit.h"

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 30;
    if (rounds < 1) {
        fprintf(stderr, "usage: discovery_bench [ROUNDS >= 1]\n");
        return 2;
    }
    const double FLOOR_MS = 100 + 10 + 10;
    const char *MAC = "00-20-4A-E0-57-57";
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "discovery_bench: %s\n", error.c_str());
        return 1;
    }
    karvel_sim::TestNet net;
    int network = net.add_network("192.168.1.1/24");
    if (network < 0) error = net.last_error();
    karvel_sim::UnitConfig config;
    config.ip = "192.168.1.10";
    config.mac = MAC;
    std::unique_ptr<karvel_sim::Unit> unit =
        network < 0 ? nullptr : karvel_sim::start_unit(net, network, config, &error);
    if (!unit || Dv_Open() != 0) {
        fprintf(stderr, "discovery_bench: %s\n", unit ? "Dv_Open failed" : error.c_str());
        return 1;
    }
    std::vector<double> ms;
    for (int round = -1; round < rounds; round++) { // one call to warm up
        char ip[20];
        int length = sizeof ip;
        auto t0 = bench::Clock::now();
        int result = Dv_Get_IPAddress(MAC, ip, &length);
        auto t1 = bench::Clock::now();
        if (result != 0 || strcmp(ip, "192.168.1.10") != 0) {
            fprintf(stderr, "discovery_bench: Dv_Get_IPAddress gave %d\n", result);
            return 1;
        }
        if (round >= 0) ms.push_back(bench::micros(t0, t1) / 1000);
    }
    Dv_Close();
    bench::Stats s = bench::summarize(ms);
    printf("%d searches, the unit on the first network (a private test network); times in ms\n", rounds);
    printf("  pacing floor %.1f   median %.2f   p99 %.2f   max %.2f\n", FLOOR_MS, s.median, s.p99, s.max);
    printf("  ratio to the floor: median %.3f, p99 %.3f (%.2f ms above it at the median)\n", s.median / FLOOR_MS,
           s.p99 / FLOOR_MS, s.median - FLOOR_MS);
    return 0;
}
