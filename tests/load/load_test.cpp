// The simulator under load: many host processes call units at once, and
// every call gets its right reply, with no connection refused, reset or
// lost and no connection request left for TCP to send again.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "testnet.h"
#include "unit.h"

namespace {

const int CALLS = 100;                 // per client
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

// A host process making CALLS Dv_InOut calls to ip, each reply checked;
// it says what went wrong on its one line of output.
std::unique_ptr<ChildProcess> spawn_client(const std::string &ip) {
    return std::make_unique<ChildProcess>(
        KARVEL_LOAD_CLIENT,
        std::vector<std::string>{ip, std::to_string(CALLS), std::to_string(INPUTS), std::to_string(STATUS)});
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
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int u = 0; u < c.units; u++)
        for (int k = 0; k < c.clients_per_unit; k++) clients.push_back(spawn_client(ips[u]));
    for (auto &client : clients) {
        ASSERT_GT(client->pid(), 0);
        pid_t pid = client->pid();
        EXPECT_EQ(client->finish(), 0) << "client " << pid << ": " << client->out();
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
