// The simulator under load: many host processes call units at once, and
// every call gets its right reply, with no connection refused, reset or
// lost and no connection request left for TCP to send again.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testnet.h"
#include "unit.h"

extern char **environ;

namespace {

const int CALLS = 100; // per client
const int INPUTS = 0x55, STATUS = 127; // every channel a photocoupler input

// A counter of the namespace's TCP statistics (/proc/net/netstat or
// /proc/net/snmp), by group ("TcpExt", "Tcp") and name.
long tcp_counter(const char *file, const std::string &group, const std::string &name) {
    std::ifstream in(file);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(group + ":", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name) return std::stol(value);
    }
    return -1;
}

struct Counters {
    long syn_retransmits, retransmits, resets_received, failed_attempts;
    static Counters now() {
        return {tcp_counter("/proc/net/netstat", "TcpExt", "TCPSynRetrans"),
                tcp_counter("/proc/net/snmp", "Tcp", "RetransSegs"),
                tcp_counter("/proc/net/snmp", "Tcp", "EstabResets"),
                tcp_counter("/proc/net/snmp", "Tcp", "AttemptFails")};
    }
};

struct Client {
    pid_t pid = -1;
    FILE *out = nullptr;
};

Client spawn_client(const std::string &ip) {
    int fds[2];
    Client c;
    if (pipe(fds) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string calls = std::to_string(CALLS), data = std::to_string(INPUTS), status = std::to_string(STATUS);
    char *argv[] = {(char *)KARVEL_LOAD_CLIENT, (char *)ip.c_str(), (char *)calls.c_str(), (char *)data.c_str(),
                    (char *)status.c_str(), nullptr};
    if (posix_spawn(&c.pid, KARVEL_LOAD_CLIENT, &actions, nullptr, argv, environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    c.out = fdopen(fds[0], "r");
    return c;
}

struct LoadCase {
    const char *name;
    int units;
    int clients_per_unit;
};

class SimUnderLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(SimUnderLoad, EveryCallRightNothingRefusedNothingResent) {
    const LoadCase &c = GetParam();
    karvel_sim::TestNet net;
    int n = net.add_network("192.168.1.1/24");
    ASSERT_GE(n, 0) << net.last_error();
    std::vector<std::unique_ptr<karvel_sim::Unit>> units;
    std::vector<std::string> ips;
    for (int u = 0; u < c.units; u++) {
        ips.push_back("192.168.1." + std::to_string(10 + u));
        char mac[24];
        snprintf(mac, sizeof mac, "00-20-4A-E0-57-%02X", u);
        karvel_sim::UnitConfig config;
        config.ip = ips.back();
        config.mac = mac;
        config.photocouplers = 7;
        config.inputs = INPUTS;
        std::string error;
        units.push_back(karvel_sim::start_unit(net, n, config, &error));
        ASSERT_TRUE(units.back()) << error;
    }

    Counters before = Counters::now();
    ASSERT_GE(before.syn_retransmits, 0) << "the TCP statistics can be read";
    ASSERT_GE(before.failed_attempts, 0);
    std::vector<Client> clients;
    for (int u = 0; u < c.units; u++)
        for (int k = 0; k < c.clients_per_unit; k++) clients.push_back(spawn_client(ips[u]));
    for (Client &client : clients) {
        ASSERT_GT(client.pid, 0);
        char line[256] = "";
        if (!client.out || !fgets(line, sizeof line, client.out)) snprintf(line, sizeof line, "(no output)");
        int status = -1;
        waitpid(client.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << client.pid << ": " << line;
        if (client.out) fclose(client.out);
    }
    Counters after = Counters::now();

    // A unit counts a connection once it has seen the client close it, which
    // may come just after the client has exited: wait for the count.
    int served = 0;
    for (auto &unit : units) {
        unit->wait_pin_connections(c.clients_per_unit * CALLS, 5000);
        served += unit->pin_connection_count();
    }
    EXPECT_EQ(served, (int)clients.size() * CALLS) << "connections the units served";
    EXPECT_EQ(after.syn_retransmits - before.syn_retransmits, 0) << "connection requests sent again";
    EXPECT_EQ(after.retransmits - before.retransmits, 0) << "segments sent again";
    EXPECT_EQ(after.resets_received - before.resets_received, 0) << "connections reset";
    EXPECT_EQ(after.failed_attempts - before.failed_attempts, 0) << "connection attempts that failed";
}

INSTANTIATE_TEST_SUITE_P(Clients, SimUnderLoad,
                         testing::Values(LoadCase{"EightOnOneUnit", 1, 8}, LoadCase{"SixtyFourOnOneUnit", 1, 64},
                                         LoadCase{"EightOnEightUnits", 8, 1}),
                         [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

} // namespace
