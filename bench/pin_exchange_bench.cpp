// Dv_InOut per call against a simulated unit on loopback, beside a raw
// socket client making the identical exchange (connect, 180 bytes in one
// send, 100 bytes back, close) against the same unit in the same run.
// Prints medians, p99 and the ratio library / raw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "karvel.h"
#include "testnet.h"
#include "unit.h"

namespace {

using Clock = std::chrono::steady_clock;

// The scan sequence that Dv_InOut sends for the value 0x55.
std::vector<uint8_t> scan_records() {
    const int states[20] = {2, 1, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0};
    std::vector<uint8_t> bytes;
    for (int s : states) {
        const uint8_t record[9] = {27, 3, 0, 0, 0, (uint8_t)s, 0, 0, 0};
        bytes.insert(bytes.end(), record, record + 9);
    }
    return bytes;
}

bool raw_exchange(const std::vector<uint8_t> &records) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(30704);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0 &&
              send(fd, records.data(), records.size(), MSG_NOSIGNAL) == (ssize_t)records.size();
    char reply[112];
    size_t got = 0;
    while (ok && got < 100) {
        ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) ok = false;
        else got += (size_t)n;
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return ok && got == 100;
}

struct Stats {
    double median_us, p99_us;
};

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

} // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "pin_exchange_bench: %s\n", error.c_str());
        return 1;
    }
    karvel_sim::UnitConfig config;
    config.ip = "127.0.0.1";
    config.discovery = false;
    config.setup = false;
    karvel_sim::Unit unit(config);
    if (!unit.start(&error)) {
        fprintf(stderr, "pin_exchange_bench: %s\n", error.c_str());
        return 1;
    }
    const char given[16] = {0};
    Dv_OpenEx(given);
    std::vector<uint8_t> records = scan_records();
    std::vector<double> library_us, raw_us;
    int data, status;
    for (int i = 0; i < rounds / 10; i++) { // warm up both paths
        Dv_InOut("127.0.0.1", 0x55, &data, &status);
        raw_exchange(records);
    }
    for (int i = 0; i < rounds; i++) {
        // Interleaved, so both see the same machine at the same time.
        auto t0 = Clock::now();
        int result = Dv_InOut("127.0.0.1", 0x55, &data, &status);
        auto t1 = Clock::now();
        bool ok = raw_exchange(records);
        auto t2 = Clock::now();
        if (result != 0 || !ok) {
            fprintf(stderr, "pin_exchange_bench: exchange failed (%d, %d)\n", result, ok);
            return 1;
        }
        library_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        raw_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    Dv_Close();
    Stats lib = stats(library_us), raw = stats(raw_us);
    printf("%d exchanges each, Dv_InOut against a raw client, same simulated unit on loopback\n", rounds);
    printf("  %-10s median %8.1f us   p99 %8.1f us   p99/median %.2f\n", "Dv_InOut", lib.median_us, lib.p99_us,
           lib.p99_us / lib.median_us);
    printf("  %-10s median %8.1f us   p99 %8.1f us   p99/median %.2f\n", "raw", raw.median_us, raw.p99_us,
           raw.p99_us / raw.median_us);
    printf("  ratio Dv_InOut / raw: median %.3f, p99 %.3f\n", lib.median_us / raw.median_us,
           lib.p99_us / raw.p99_us);
    return 0;
}
