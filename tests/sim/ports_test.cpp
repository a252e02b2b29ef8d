// Discovery, the probe port and the setup port in a test network, through
// raw sockets: answers from the unit's address, the faults, and a unit
// that moves to the address a dialogue gives it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "fd_count.h"
#include "raw_client.h"
#include "sequences.h"
#include "setup_lines.h"
#include "testnet.h"
#include "unit.h"

using namespace karvel_sim;

namespace {

// Runs a unit in a test network and reaches its discovery, probe and setup ports from outside the
// unit's namespace. discover sends one UDP query and gathers the answers; dialogue plays a setup
// exchange over TCP and returns the outcome the unit recorded. Setup waits use a running total of
// dialogues, so the count passed goes up with each call in a test. The address the unit holds
// decides where later steps find it: an applied dialogue moves it, a rejected one leaves it.
const char *MAC = "00-20-4A-E0-57-57";

struct Answer {
    std::vector<uint8_t> bytes;
    std::string from;
};

// Sends the query to address:30718 and collects what comes back within ms.
std::vector<Answer> discover(const std::string &address, int ms = 1000, size_t want = 1) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Linux refuses a send to a broadcast address with EACCES unless the socket has this option.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCOVERY_PORT);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const uint8_t query[4] = {0, 0, 0, 0xF6};
    sendto(fd, query, 4, 0, (sockaddr *)&to, sizeof to);
    std::vector<Answer> answers;
    pollfd p{fd, POLLIN, 0};
    // poll waits up to ms afresh for each answer, so ms is a quiet time and not a total. The loop
    // also ends once want answers are in.
    while (answers.size() < want && poll(&p, 1, ms) > 0) {
        uint8_t buf[256];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &len);
        if (n < 0) break;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        answers.push_back({std::vector<uint8_t>(buf, buf + n), text});
    }
    close(fd);
    return answers;
}

class Ports : public testing::Test {
protected:
    void SetUp() override {
        fds_ = open_descriptor_count();
        n1_ = net_.add_network("192.168.1.1/24");
        ASSERT_GE(n1_, 0) << net_.last_error();
        UnitConfig config;
        config.ip = "192.168.1.10";
        config.mac = MAC;
        std::string error;
        unit_ = start_unit(net_, n1_, config, &error);
        ASSERT_TRUE(unit_) << error;
    }
    void TearDown() override {
        unit_.reset();
        // net_ still exists here and was given its network after the count was taken, so the
        // numbers match only if the network holds no extra descriptor either.
        EXPECT_EQ(open_descriptor_count(), fds_);
    }
    TestNet net_;
    int n1_ = -1, fds_ = 0;
    std::unique_ptr<Unit> unit_;
};

TEST_F(Ports, DiscoveryAnswersFromTheUnitsAddress) {
    for (const char *to : {"192.168.1.255", "192.168.1.10"}) {
        std::vector<Answer> a = discover(to);
        ASSERT_EQ(a.size(), 1u) << to;
        EXPECT_EQ(a[0].from, "192.168.1.10");
        ASSERT_EQ(a[0].bytes.size(), 30u);
        // The last six of the 30 bytes are the unit's hardware address.
        EXPECT_EQ(std::vector<uint8_t>(a[0].bytes.begin() + 24, a[0].bytes.end()),
                  (std::vector<uint8_t>{0x00, 0x20, 0x4A, 0xE0, 0x57, 0x57}));
    }
    EXPECT_EQ(unit_->discovery_query_count(), 2);
}

TEST_F(Ports, DiscoveryFaults) {
    unit_->set_discovery_fault(DiscoveryFault::Silent(), Scope::next);
    EXPECT_TRUE(discover("192.168.1.255", 300).empty());
    EXPECT_EQ(discover("192.168.1.255").size(), 1u);
    for (int length : {29, 31}) {
        unit_->set_discovery_fault(DiscoveryFault::Length(length));
        std::vector<Answer> a = discover("192.168.1.255");
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].bytes.size(), (size_t)length);
    }
    unit_->set_discovery_fault(DiscoveryFault::OtherFirst());
    std::vector<Answer> a = discover("192.168.1.255", 1000, 2);
    ASSERT_EQ(a.size(), 2u);
    // Byte 29 ends the hardware address: the foreign answer comes first, and the unit's own,
    // ending in 0x57, follows.
    EXPECT_EQ(a[0].bytes[29], 0x01);
    EXPECT_EQ(a[1].bytes[29], 0x57);
}

TEST_F(Ports, EachUnitAnswersOnItsOwnNetwork) {
    int n2 = net_.add_network("10.1.0.1/16");
    ASSERT_GE(n2, 0);
    const std::string ns = net_.unit_namespaces().front();
    ASSERT_TRUE(net_.add_unit_address(ns, "192.168.1.11/24")); // a second unit in the same namespace
    std::string ns2 = net_.add_unit(n2, "10.1.0.10", "00:20:4A:E0:57:58");
    Unit second("192.168.1.11", "00-20-4A-00-00-11", ns), third("10.1.0.10", "00-20-4A-E0-57-58", ns2);
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(third.start());
    // Asking for one more answer than expected keeps the loop listening, so an extra answer would
    // show up. The set is needed as the two may arrive in either order.
    std::vector<Answer> a = discover("192.168.1.255", 500, 3);
    ASSERT_EQ(a.size(), 2u);
    std::set<std::string> from = {a[0].from, a[1].from};
    EXPECT_EQ(from, (std::set<std::string>{"192.168.1.10", "192.168.1.11"}));
    a = discover("10.1.255.255", 500, 2);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].from, "10.1.0.10");
}

TEST_F(Ports, ProbePort) {
    RawClient refused("192.168.1.10", PROBE_PORT);
    EXPECT_EQ(refused.error, ECONNREFUSED);
    unit_->set_probe(Probe::accept);
    RawClient probe("192.168.1.10", PROBE_PORT);
    EXPECT_TRUE(probe.ok());
    EXPECT_TRUE(unit_->wait_probes(1));
}

// A dialogue at the address the unit already has, read as the library reads.
SetupOutcome dialogue(Unit &unit, const std::string &at, const std::string &wire, int count) {
    RawClient c(at, SETUP_PORT);
    EXPECT_TRUE(c.ok()) << at;
    EXPECT_FALSE(c.read_once(3000).empty()); // the prompt
    // The first character goes alone and the menu is read before the rest is sent: "MS0\r" goes
    // out as M, then S0\r.
    c.send_text(wire.substr(0, 1));
    EXPECT_FALSE(c.read_once(3000).empty()); // the menu
    c.send_text(wire.substr(1));
    c.finish();
    EXPECT_TRUE(unit.wait_setup_dialogues(count));
    return unit.last_setup_outcome();
}

TEST_F(Ports, RejectedDialogueKeepsTheSettings) {
    std::string bad = library_dialogue("192.168.1.20", 24, 10002);
    // The bytes of this record and its check byte must add up to 0 modulo 256, as in Intel HEX: 01
    // + FF is 0x100, while 01 + FE leaves 0xFF.
    bad.replace(bad.find(":00000001FF"), 11, ":00000001FE");
    SetupOutcome o = dialogue(*unit_, "192.168.1.10", bad, 1);
    EXPECT_EQ(o.result, SetupOutcome::rejected);
    EXPECT_NE(o.reason.find("check byte"), std::string::npos) << o.reason;
    // A line sent before RS has to be rejected too; the count is 2 as the unit has now seen two
    // dialogues.
    o = dialogue(*unit_, "192.168.1.10", "MS0\r", 2);
    EXPECT_NE(o.reason.find("before \"RS\""), std::string::npos) << o.reason;
    EXPECT_EQ(unit_->state().ip, "192.168.1.10");
    EXPECT_EQ(unit_->state().data_port, 10001);
    bool logged = false;
    for (const std::string &l : unit_->log_lines()) logged |= l.find("rejected, settings kept") != std::string::npos;
    EXPECT_TRUE(logged);

    // This fault ends the dialogue after three lines, too early for the settings to be taken over.
    unit_->set_setup_fault(SetupFault{3, false}, Scope::next);
    o = dialogue(*unit_, "192.168.1.10", library_dialogue("192.168.1.20", 24, 10001), 3);
    EXPECT_EQ(o.lines.size(), 3u);
    EXPECT_EQ(o.result, SetupOutcome::rejected);
    // Here the fault closes the setup listener, so the connect is refused.
    unit_->set_setup_fault(SetupFault{-1, true});
    RawClient refused("192.168.1.10", SETUP_PORT);
    EXPECT_EQ(refused.error, ECONNREFUSED);
}

TEST_F(Ports, AssignmentMovesTheUnitToTheNewAddress) {
    // As the library does it: a static neighbour entry for the new address,
    // the probe on port 1, the dialogue at the new address.
    ASSERT_EQ(run_command({"ip", "neigh", "replace", "192.168.1.20", "lladdr", "00:20:4a:e0:57:57", "dev",
                           net_.bridge_name(n1_), "nud", "permanent"}),
              0);
    RawClient probe("192.168.1.20", PROBE_PORT); // taken on the first packet, refused on the retransmission
    EXPECT_EQ(probe.error, ECONNREFUSED);
    // The mask and port differ from the ones in use, so the checks below show that the dialogue's
    // values were applied.
    SetupOutcome o = dialogue(*unit_, "192.168.1.20", library_dialogue("192.168.1.20", 16, 10005), 1);
    ASSERT_EQ(o.result, SetupOutcome::applied) << o.reason;
    UnitState s = unit_->state();
    EXPECT_EQ(s.ip, "192.168.1.20");
    EXPECT_EQ(s.mask_bits, 16);
    EXPECT_EQ(s.data_port, 10005);
    // The listeners must follow the move: a connection to the new address has to reach the same
    // pin model.
    RawClient pins("192.168.1.20", PIN_PORT);
    ASSERT_TRUE(pins.ok());
    pins.send_bytes(output_sequence(0x66, true));
    EXPECT_EQ(pins.read_until(85).size(), 85u);
    pins.finish();
    ASSERT_TRUE(unit_->wait_pin_connections(1));
    EXPECT_EQ(unit_->outputs(), 0x66);
    std::vector<Answer> a = discover("192.168.1.255");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].from, "192.168.1.20");
}

} // namespace
