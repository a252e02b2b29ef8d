// Runs one cross-built Windows program under wine inside a test network of
// its own, with simulated units running natively beside it:
//
//   karvel-wine-run [--loopback-only] PREFIX PROGRAM.exe [ARGS...]
//
// The driver enters a fresh network namespace, which becomes the client
// side: wine, its server and so its sockets and interface list live there.
// The network 192.168.77.0/24 holds unit A (the one every program drives),
// unit B (the one the programs give a new address) and an address where
// nothing answers. The program gets these as options (win_main.cpp). With
// --loopback-only the namespace keeps its loopback interface alone and the
// program gets no options. With --fault-control the program also gets
// --control-port=N, where it asks the driver to set the faults of the
// fault matrix on the units (fault_control.h). The exit status is the
// program's; 77 when the cross build is missing.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fault_control.h"
#include "testnet.h"
#include "unit.h"

namespace {

const char *const NETWORK = "192.168.77.1/24";
const char *const BROADCAST = "192.168.77.255";
const char *const UNIT_A_IP = "192.168.77.10";
const char *const UNIT_A_MAC = "00-20-4A-E0-57-57";
const char *const UNIT_B_IP = "192.168.77.11";
const char *const UNIT_B_MAC = "00-20-4A-E0-57-58";
const char *const NEW_IP = "192.168.77.20";
const char *const SILENT_IP = "192.168.77.99";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void print_log(const karvel_sim::Unit &unit, const char *name) {
    for (const std::string &line : unit.log_lines()) fprintf(stderr, "unit %s: %s\n", name, line.c_str());
}

// The wine environment of the prefix; any server of the prefix that was
// started elsewhere would hold sockets in its own namespace, so an earlier
// one is let finish and wine starts its server here. The arp stand-in
// beside the program takes the place of the system's arp, which the
// library starts by its full path, and wine is told to prefer it to its
// own.
void prepare_wine(const std::string &prefix, const std::string &program) {
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;arp.exe=n", 1);
    karvel_sim::run_command({"wineserver", "-w"});
    std::string stand_in = program.substr(0, program.rfind('/') + 1) + "arp.exe";
    std::string system = prefix + "/drive_c/windows/system32/arp.exe";
    if (exists(stand_in) && karvel_sim::run_command({"cp", stand_in, system + ".part"}) == 0)
        rename((system + ".part").c_str(), system.c_str());
}

int run_wine(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> command = {"wine", program};
    command.insert(command.end(), args.begin(), args.end());
    int status = karvel_sim::run_command(command, false);
    karvel_sim::run_command({"wineserver", "-w"});
    if (status != 0) fprintf(stderr, "%s under wine exited with %d\n", program.c_str(), status);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    bool loopback_only = argc > 1 && std::string(argv[1]) == "--loopback-only";
    bool fault_control = argc > 1 && std::string(argv[1]) == "--fault-control";
    int first = loopback_only || fault_control ? 2 : 1;
    if (argc < first + 2) {
        fprintf(stderr, "usage: karvel-wine-run [--loopback-only | --fault-control] PREFIX PROGRAM.exe [ARGS...]\n");
        return 2;
    }
    std::string prefix = argv[first], program = argv[first + 1];
    std::vector<std::string> args(argv + first + 2, argv + argc);
    // Nothing here reads standard input: wine gets /dev/null there, also
    // when the driver was started without one.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd > 0) {
        dup2(null_fd, 0);
        close(null_fd);
    }
    if (!exists(program)) {
        fprintf(stderr, "%s is not built: run 'make windows' first\n", program.c_str());
        return 77;
    }

    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "cannot enter a private network: %s\n", error.c_str());
        return 1;
    }
    if (loopback_only) {
        prepare_wine(prefix, program);
        return run_wine(program, args) == 0 ? 0 : 1;
    }

    karvel_sim::TestNet net;
    int n = net.add_network(NETWORK);
    std::string ns_a = n >= 0 ? net.add_unit(n, UNIT_A_IP, UNIT_A_MAC) : "";
    std::string ns_b = ns_a.empty() ? "" : net.add_unit(n, UNIT_B_IP, UNIT_B_MAC);
    if (ns_b.empty() || !net.add_silent_address(n, SILENT_IP)) {
        fprintf(stderr, "cannot build the test network: %s\n", net.last_error().c_str());
        return 1;
    }
    // On Windows the elevated "arp -s" of an assignment adds this entry.
    // Under wine the arp that the library starts is the programs' stand-in
    // (arp_stand_in.c), which only records, so the network holds it from
    // the start.
    std::string unit_b_lladdr = UNIT_B_MAC;
    for (char &c : unit_b_lladdr)
        if (c == '-') c = ':';
    if (karvel_sim::run_command({"ip", "neigh", "replace", NEW_IP, "lladdr", unit_b_lladdr, "dev", net.bridge_name(n),
                                 "nud", "permanent"}) != 0) {
        fprintf(stderr, "cannot add the neighbour entry for %s\n", NEW_IP);
        return 1;
    }

    karvel_sim::Unit unit_a(UNIT_A_IP, UNIT_A_MAC, ns_a);
    karvel_sim::Unit unit_b(UNIT_B_IP, UNIT_B_MAC, ns_b);
    if (!unit_a.start(&error) || !unit_b.start(&error)) {
        fprintf(stderr, "cannot start the simulated units: %s\n", error.c_str());
        return 1;
    }

    // The arp stand-in beside the program writes its arguments where
    // KARVEL_ARP_RECORD says.
    char record_dir[] = "/tmp/karvel-wine-XXXXXX";
    if (!mkdtemp(record_dir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string record = std::string(record_dir) + "/arp-arguments.txt";

    setenv("KARVEL_ARP_RECORD", record.c_str(), 1);
    prepare_wine(prefix, program);

    args.push_back(std::string("--unit-ip=") + UNIT_A_IP);
    args.push_back(std::string("--unit-mac=") + UNIT_A_MAC);
    args.push_back(std::string("--spare-mac=") + UNIT_B_MAC);
    args.push_back(std::string("--new-ip=") + NEW_IP);
    args.push_back(std::string("--silent-ip=") + SILENT_IP);
    args.push_back(std::string("--broadcast=") + BROADCAST);
    std::unique_ptr<karvel_win::FaultControl> control;
    if (fault_control) {
        control = std::make_unique<karvel_win::FaultControl>(karvel_faults::Units{&unit_a, &unit_b});
        if (!control->port()) {
            fprintf(stderr, "cannot listen for the fault requests\n");
            return 1;
        }
        args.push_back("--control-port=" + std::to_string(control->port()));
    }
    int status = run_wine(program, args);

    unlink(record.c_str());
    rmdir(record_dir);
    if (status != 0) {
        print_log(unit_a, "A");
        print_log(unit_b, "B");
    }
    return status == 0 ? 0 : 1;
}
