// karvel-soak: long runs of the library against a simulated unit, which
// runs as a karvel-sim process of its own so that the descriptors and the
// memory measured here are the library's and its host's alone.
//
//   karvel-soak SIM soak [CALLS [RATE]]   CALLS Dv_InOut (100000) on a veth
//                                          network, aiming at RATE calls a
//                                          second (0: 80 % of what the host's
//                                          local ports allow); reports the
//                                          rate it reached
//   karvel-soak SIM time-wait              the call rate above which the host
//                                          runs out of local ports, on
//                                          loopback and on a veth network
//
// Every call's reply is checked: the unit's channels are relays, so a scan
// reads back what the call before it wrote. Runs in a network namespace
// of its own (needs root). Exit status 0 only when every check held.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fd_count.h"
#include "karvel.h"
#include "testnet.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *const NETWORK = "192.168.1.1/24";
const char *const UNIT_IP = "192.168.1.10";
const char *const UNIT_MAC = "00-20-4A-E0-57-57";
// How long Linux holds a closed connection in TIME-WAIT (TCP_TIMEWAIT_LEN).
const int TIME_WAIT_S = 60;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long resident_kib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The local ports that connections can take, from the namespace's setting.
int local_ports() {
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return high - low + 1;
}

// Connections of this namespace in TIME-WAIT (state 06 of /proc/net/tcp).
int time_wait_count() {
    std::ifstream in("/proc/net/tcp");
    std::string line, local, remote, state;
    int count = 0;
    std::getline(in, line);
    while (in >> line >> local >> remote >> state) {
        if (state == "06") count++;
        std::getline(in, line);
    }
    return count;
}

// A karvel-sim process serving one unit, stopped by its PID.
class SimProcess {
public:
    SimProcess(const std::string &program, const std::string &ip, const std::string &netns) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (netns.empty())
                execl(program.c_str(), program.c_str(), "--quiet", "--unit", ip.c_str(), (char *)nullptr);
            else
                execl(program.c_str(), program.c_str(), "--quiet", "--unit", ip.c_str(), "--netns", netns.c_str(),
                      (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        // Ready once its first line, "ready: ...", has come.
        output_ = fdopen(out[0], "r");
        char line[256] = "";
        ready_ = output_ && fgets(line, sizeof line, output_) && strncmp(line, "ready:", 6) == 0;
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (output_) fclose(output_);
    }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    FILE *output_ = nullptr;
    bool ready_ = false;
};

// One Dv_InOut that must read back `expected` with status 0; its code.
int checked_call(const char *ip, int value, int expected) {
    int data = -1, status = -1;
    int result = Dv_InOut(ip, value, &data, &status);
    if (result == 0 && (data != expected || status != 0)) return 1;
    return result;
}

int soak(const char *ip, long calls, double rate) {
    if (rate <= 0) rate = 0.8 * local_ports() / TIME_WAIT_S;
    printf("soak: %ld Dv_InOut calls to %s at %.0f calls/s (local ports %d, TIME-WAIT %d s)\n", calls, ip, rate,
           local_ports(), TIME_WAIT_S);
    long failures = 0, first_failure = -1;
    double first_failure_s = 0;
    int first_code = 0, written = Dv_Output(ip, 0) == 0 ? 0 : -1;
    int descriptors_at_1000 = 0;
    long kib_at_1000 = 0;
    auto start = Clock::now();
    for (long i = 1; i <= calls; i++) {
        std::this_thread::sleep_until(start + std::chrono::duration<double>((double)i / rate));
        int value = (int)((i * 37) & 0x7F);
        int result = checked_call(ip, value, written);
        if (result == 0) {
            written = value;
        } else {
            if (failures++ == 0) {
                first_failure = i;
                first_failure_s = seconds_since(start);
                first_code = result;
            }
            written = -1; // unknown until a call succeeds again
            int data, status;
            if (Dv_Input(ip, &data, &status) == 0) written = data;
        }
        if (i == 1000 || i % 10000 == 0 || i == calls) {
            double elapsed = seconds_since(start);
            printf("  %6ld calls  %4.0f s  %4.0f calls/s  failures %ld  descriptors %d  resident %ld KiB  "
                   "TIME-WAIT %d\n",
                   i, elapsed, (double)i / elapsed, failures, open_descriptor_count(), resident_kib(),
                   time_wait_count());
            fflush(stdout);
        }
        // The baseline comes after the first report, which the last one repeats.
        if (i == 1000) {
            descriptors_at_1000 = open_descriptor_count();
            kib_at_1000 = resident_kib();
        }
    }
    int descriptors = open_descriptor_count();
    long kib = resident_kib();
    // A loaded host may not keep the rate aimed at: what was reached is
    // what the figures stand for.
    double elapsed = seconds_since(start);
    printf("soak: %ld calls in %.0f s, reached %.0f calls/s (aimed at %.0f), %ld failed (%.1f %%)", calls, elapsed,
           (double)calls / elapsed, rate, failures, 100.0 * (double)failures / (double)calls);
    if (failures) printf(" (first at call %ld, %.1f s, result %d)", first_failure, first_failure_s, first_code);
    printf("; descriptors %d at call 1000, %d at the end; resident %ld KiB at call 1000, %ld KiB at the end\n",
           descriptors_at_1000, descriptors, kib_at_1000, kib);
    bool flat = calls < 1000 || (descriptors == descriptors_at_1000 && kib == kib_at_1000);
    return failures == 0 && flat ? 0 : 1;
}

// Calls as fast as they go until one fails or `limit` calls have been
// made; then, when one failed, how long until calls get through again.
void exhaust(const char *where, const char *ip, long limit) {
    long made = 0;
    int code = 0, peak = 0;
    auto start = Clock::now();
    while (made < limit && (code = checked_call(ip, 0, 0)) == 0) {
        if (++made % 1000 == 0) peak = std::max(peak, time_wait_count());
    }
    double burst_s = seconds_since(start);
    peak = std::max(peak, time_wait_count());
    printf("%s: %ld calls in %.1f s (%.0f calls/s)", where, made, burst_s, made / burst_s);
    if (code == 0) {
        printf(" with no failure; at most %d connections in TIME-WAIT\n", peak);
        return;
    }
    printf(", then result %d with %d connections in TIME-WAIT\n", code, time_wait_count());
    auto failed_at = Clock::now();
    while (checked_call(ip, 0, 0) != 0 && seconds_since(failed_at) < 2 * TIME_WAIT_S)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    printf("%s: calls get through again %.1f s later; sustained limit %ld calls / %d s = %.0f calls/s\n", where,
           seconds_since(failed_at), made, TIME_WAIT_S, (double)made / TIME_WAIT_S);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3 || (strcmp(argv[2], "soak") != 0 && strcmp(argv[2], "time-wait") != 0)) {
        fprintf(stderr, "usage: karvel-soak SIM soak [CALLS [RATE]] | karvel-soak SIM time-wait\n");
        return 2;
    }
    std::string sim = argv[1], error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "karvel-soak: cannot enter a private network: %s\n", error.c_str());
        return 1;
    }
    karvel_sim::TestNet net;
    int n = net.add_network(NETWORK);
    std::string ns = n >= 0 ? net.add_unit(n, UNIT_IP, UNIT_MAC) : "";
    if (ns.empty()) {
        fprintf(stderr, "karvel-soak: cannot build the test network: %s\n", net.last_error().c_str());
        return 1;
    }
    SimProcess unit(sim, UNIT_IP, ns);
    if (!unit.ready() || Dv_Open() != 0) {
        fprintf(stderr, "karvel-soak: the simulated unit or the library did not start\n");
        return 1;
    }
    int status = 0;
    if (strcmp(argv[2], "soak") == 0) {
        status = soak(UNIT_IP, argc > 3 ? atol(argv[3]) : 100000, argc > 4 ? atof(argv[4]) : 0);
    } else {
        SimProcess local(sim, "127.0.0.1", "");
        if (!local.ready()) return 1;
        printf("local ports %d, TIME-WAIT %d s, tcp_tw_reuse ", local_ports(), TIME_WAIT_S);
        fflush(stdout);
        karvel_sim::run_command({"cat", "/proc/sys/net/ipv4/tcp_tw_reuse"}, false);
        exhaust("loopback", "127.0.0.1", 2L * local_ports());
        exhaust("veth", UNIT_IP, 2L * local_ports());
    }
    Dv_Close();
    return status;
}
