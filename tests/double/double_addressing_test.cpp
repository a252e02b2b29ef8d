// Discovery and assignment over the scripted platform: the exact order of
// pauses, datagrams, sends and the start of arp, and the result of every
// failure path, without a socket or a real wait.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "addressing/assignment.h"
#include "addressing/discovery.h"
#include "double_fixture.h"

using plat_double::Datagram;
using plat_double::record;
using plat_double::script;

namespace {

const char *const MAC = "00-20-4A-E0-57-57";

// A 30-byte answer carrying mac at bytes 24 to 29.
std::string answer(const std::vector<unsigned char> &mac) {
    std::string bytes(30, '\0');
    for (int k = 0; k < 6; k++) bytes[24 + k] = (char)mac[k];
    return bytes;
}

const std::vector<unsigned char> WANTED = {0x00, 0x20, 0x4A, 0xE0, 0x57, 0x57};
const std::vector<unsigned char> OTHER = {0x00, 0x20, 0x4A, 0x00, 0x00, 0x01};

// The host-to-unit sends of a whole setup dialogue for 192.168.1.10, 24
// mask bits and port 10001, one entry per send.
const std::vector<std::string> DIALOGUE = {
    "M",
    "S0",
    "\r",
    ":20000010C0A8010A0000180000000000000000004C0100001127000000000000C0000000FF\\",
    ":20002010" + std::string(64, '0') + "FF\\",
    ":20004010" + std::string(64, '0') + "FF\\",
    ":18006010" + std::string(48, '0') + "FF\\",
    ":00000001FF\\",
    "RS",
    "\r",
};

class DoubledDiscovery : public DoubledTest {
protected:
    static void two_networks() {
        opened_on({{PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.1", "255.255.255.0"},
                   {PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.2.1", "255.255.255.0"}});
    }
    int search() {
        length = 16;
        snprintf(ip, sizeof ip, "untouched");
        return Dv_Get_IPAddress(MAC, ip, &length);
    }
    char ip[32];
    int length = 16;
};

TEST_F(DoubledDiscovery, WalksTheNetworksWithItsPausesAndTakesTheSender) {
    two_networks();
    // First network silent; on the second another unit answers first.
    script.wait_results = {PLAT_WAIT_TIMEOUT};
    script.datagrams = {Datagram{false, answer(OTHER), "192.168.2.30"},
                        Datagram{false, answer(WANTED), "192.168.2.10"}};
    ASSERT_EQ(search(), 0);
    EXPECT_STREQ(ip, "192.168.2.10");
    EXPECT_EQ(length, 12);
    EXPECT_EQ(record.pauses, (std::vector<uint32_t>{100, 10, 100, 10, 10, 10}));
    ASSERT_EQ(record.datagrams_sent.size(), 2u);
    const char *broadcasts[] = {"192.168.1.255", "192.168.2.255"};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(record.datagrams_sent[i].bytes, std::string("\0\0\0\xF6", 4));
        EXPECT_EQ(record.datagrams_sent[i].address, broadcasts[i]);
        EXPECT_EQ(record.datagrams_sent[i].port, 30718);
    }
    EXPECT_EQ(record.recv_from_capacities, (std::vector<int>{100, 100}));
    EXPECT_EQ(SessionState, STATE_READY);
    expect_closed(CLOSES_NOTHING, 2, 2);
}

// A host with several addresses on one network lists its broadcast
// address once for each: the search asks there once, and the table stays.
TEST_F(DoubledDiscovery, NetworkListedTwiceIsSearchedOnce) {
    opened_on({{PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.1", "255.255.255.0"},
               {PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.2", "255.255.255.0"},
               {PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.2.1", "255.255.255.0"},
               {PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.3", "255.255.255.0"}});
    script.wait_results = {PLAT_WAIT_TIMEOUT, PLAT_WAIT_TIMEOUT};
    EXPECT_EQ(search(), ERR_DEVICE_NOTFOUND);
    std::vector<std::string> sent_to;
    for (const auto &datagram : record.datagrams_sent) sent_to.push_back(datagram.address);
    EXPECT_EQ(sent_to, (std::vector<std::string>{"192.168.1.255", "192.168.2.255"}));
    EXPECT_EQ(record.pauses, (std::vector<uint32_t>{100, 10, 100, 10}));
    EXPECT_STREQ(BroadcastTable[1], "192.168.1.255");
    EXPECT_STREQ(BroadcastTable[3], "192.168.1.255");
    expect_closed(CLOSES_NOTHING, 2, 2);
}

// The outcome of each network, and so the result of the last one tried;
// a read that fails other than by its time-out is not followed by a pause.
struct WalkCase {
    const char *name;
    std::vector<int> waits;
    std::vector<Datagram> datagrams;
    int result;
    std::vector<uint32_t> pauses;
    friend void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }
};

class DoubledDiscoveryWalk : public DoubledDiscovery, public testing::WithParamInterface<WalkCase> {};

TEST_P(DoubledDiscoveryWalk, ReportsTheLastNetwork) {
    two_networks();
    const WalkCase &c = GetParam();
    script.wait_results.assign(c.waits.begin(), c.waits.end());
    script.datagrams.assign(c.datagrams.begin(), c.datagrams.end());
    EXPECT_EQ(search(), c.result);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(length, 16);
    EXPECT_EQ(record.datagrams_sent.size(), 2u);
    EXPECT_EQ(record.pauses, c.pauses);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_TRUE(plat_double::open_sockets().empty());
    EXPECT_TRUE(plat_double::open_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DoubledDiscoveryWalk,
                         testing::Values(WalkCase{"ShortThenSilent",
                                                  {PLAT_WAIT_SIGNALLED, PLAT_WAIT_TIMEOUT},
                                                  {{false, std::string(29, 'x'), "192.168.1.9"}},
                                                  ERR_DEVICE_NOTFOUND,
                                                  {100, 10, 100, 10}},
                                         WalkCase{"SilentThenLong",
                                                  {PLAT_WAIT_TIMEOUT},
                                                  {{false, std::string(31, 'x'), "192.168.2.9"}},
                                                  ERR_UDP_ILLEGAL_RECV_DATA_BYTE,
                                                  {100, 10, 100, 10}},
                                         WalkCase{"OthersOnlyThenFailedRead",
                                                  {PLAT_WAIT_SIGNALLED, PLAT_WAIT_TIMEOUT},
                                                  {{false, answer(OTHER), "192.168.1.30"}, {true, "", ""}},
                                                  ERR_UDP_RECV,
                                                  {100, 10, 10, 100, 10}}),
                         [](const testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

// An answer is the unit's only when all six bytes of its hardware address
// match: one that differs in any single byte is passed over.
TEST_F(DoubledDiscovery, EveryByteOfTheHardwareAddressCounts) {
    for (int k = 0; k < 6; k++) {
        opened_on({{PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.1", "255.255.255.0"}});
        std::vector<unsigned char> near = WANTED;
        near[k] ^= 0x01;
        script.datagrams = {Datagram{false, answer(near), "192.168.1.31"},
                            Datagram{false, answer(WANTED), "192.168.1.10"}};
        ASSERT_EQ(search(), 0) << "byte " << k;
        EXPECT_STREQ(ip, "192.168.1.10") << "byte " << k;
        Dv_Close();
    }
}

// A failed send ends only its own network: the search goes on to the next.
TEST_F(DoubledDiscovery, FailedSendOnOneNetworkSearchesTheNext) {
    two_networks();
    script.send_to_results = {PLAT_IO_FAILED};
    script.datagrams = {Datagram{false, answer(WANTED), "192.168.2.10"}};
    ASSERT_EQ(search(), 0);
    EXPECT_STREQ(ip, "192.168.2.10");
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_TRUE(plat_double::open_sockets().empty());
}

TEST_F(DoubledDiscovery, FailedSendEndsThatNetworkAfterItsPause) {
    opened_on({{PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.1", "255.255.255.0"}});
    script.datagram_socket_fails = true;
    EXPECT_EQ(search(), ERR_UDP_SOCKET);
    EXPECT_EQ(record.pauses, (std::vector<uint32_t>{100, 10}));
    EXPECT_TRUE(record.misuses.empty());
}

TEST_F(DoubledDiscovery, NeverOpenedDoesNothing) {
    EXPECT_EQ(search(), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_STREQ(ip, "");
    EXPECT_TRUE(record.pauses.empty());
    EXPECT_TRUE(record.sockets.empty());
}

class DoubledAssignment : public DoubledTest {
protected:
    void SetUp() override {
        DoubledTest::SetUp();
        opened();
        // The prompt and the menu.
        script.stream = {{false, "prompt"}, {false, "menu"}};
    }
};

TEST_F(DoubledAssignment, StartsArpThenProbesThenWritesTheSettings) {
    ASSERT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), 0);
    ASSERT_EQ(record.static_arps.size(), 1u);
    EXPECT_EQ(record.static_arps[0].address, "192.168.1.10");
    EXPECT_EQ(record.static_arps[0].mac, MAC);
    ASSERT_EQ(record.connects.size(), 2u);
    EXPECT_EQ(record.connects[0].address, "192.168.1.10");
    EXPECT_EQ(record.connects[0].port, 1);
    EXPECT_EQ(record.connects[1].address, "192.168.1.10");
    EXPECT_EQ(record.connects[1].port, 9999);
    EXPECT_EQ(record.sent, DIALOGUE);
    EXPECT_EQ(record.recv_lengths, (std::vector<int>{100, 100}));
    EXPECT_EQ(record.pauses, (std::vector<uint32_t>{1, 10, 10, 10, 10, 10}));
    EXPECT_EQ(SessionState, STATE_READY);
    expect_closed(CLOSES_NOTHING, 2, 2);
}

TEST_F(DoubledAssignment, ArpIsStartedBeforeTheProbe) {
    // The probe's socket cannot be made: the operation ends there.
    script.stream_socket_fails = true;
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), ERR_SOCKET);
    EXPECT_EQ(record.static_arps.size(), 1u);
    EXPECT_TRUE(record.connects.empty());
}

// The six bytes reach the platform whichever separator the text used.
TEST_F(DoubledAssignment, ColonSeparatedMacGivesTheSameBytes) {
    ASSERT_EQ(Dv_Set_IPAddress("00:20:4A:E0:57:57", "192.168.1.10", 24), 0);
    ASSERT_EQ(record.static_arps.size(), 1u);
    EXPECT_EQ(record.static_arps[0].mac, MAC);
}

// A host without arp could not reach the unit at its new address: the
// assignment says so, and nothing is sent to the unit.
TEST_F(DoubledAssignment, NoArpOnTheHostIsReportedBeforeTheProbe) {
    script.arp_missing = true;
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), ERR_ILLEGALSTATE_ONIPSETGET);
    EXPECT_TRUE(record.sockets.empty());
    EXPECT_TRUE(record.sent.empty());
    EXPECT_EQ(SessionState, STATE_READY);
}

// The probe's outcome: a connection or a time-out goes on to the setup
// port, any other failure is the result.
struct ProbeCase {
    const char *name;
    std::vector<int> connects;
    std::vector<int> waits;
    int result;
    size_t connect_attempts;
    friend void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }
};

class DoubledProbe : public DoubledAssignment, public testing::WithParamInterface<ProbeCase> {};

TEST_P(DoubledProbe, DecidesWhetherToGoOn) {
    const ProbeCase &c = GetParam();
    script.connect_results.assign(c.connects.begin(), c.connects.end());
    script.wait_results.assign(c.waits.begin(), c.waits.end());
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), c.result);
    EXPECT_EQ(record.connects.size(), c.connect_attempts);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_TRUE(plat_double::open_sockets().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DoubledProbe,
                         testing::Values(ProbeCase{"Connected", {PLAT_CONNECT_DONE}, {}, 0, 2},
                                         ProbeCase{"TimedOut", {}, {PLAT_WAIT_TIMEOUT}, 0, 2},
                                         ProbeCase{"ConnectFailed", {PLAT_CONNECT_FAILED}, {}, ERR_CONNECT, 1}),
                         [](const testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

// Any send of the configuration that fails ends in -400, and nothing is
// sent after it.
class DoubledConfigurationSend : public DoubledAssignment, public testing::WithParamInterface<int> {};

TEST_P(DoubledConfigurationSend, FailureGivesMinus400) {
    int failing = GetParam();
    for (int i = 0; i < failing; i++) script.send_results.push_back((int)DIALOGUE[i].size());
    script.send_results.push_back(PLAT_IO_FAILED);
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), ERR_ILLEGALSTATE_ONRELSEASE);
    EXPECT_EQ(record.sent, std::vector<std::string>(DIALOGUE.begin(), DIALOGUE.begin() + failing + 1));
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_TRUE(plat_double::open_sockets().empty());
}

// From "S0" (send 1) to the final CR (send 9).
INSTANTIATE_TEST_SUITE_P(Sends, DoubledConfigurationSend, testing::Range(1, 10));

TEST_F(DoubledAssignment, FailedSendOfMIsItsOwnCode) {
    script.send_results = {PLAT_IO_FAILED};
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), ERR_SENDERR);
    EXPECT_EQ(record.sent, (std::vector<std::string>{"M"}));
    EXPECT_TRUE(record.pauses.empty());
}

// The network test takes every address of a host network, also one that
// differs from it only by cleared network bits, and any slot may accept.
TEST_F(DoubledAssignment, AcceptedAddressesGoOn) {
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.0.20", 24), 0);
    ASSERT_EQ(record.connects.size(), 2u);
    EXPECT_EQ(record.connects[1].address, "192.168.0.20");

    Dv_Close();
    opened_on({{PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.20", "255.255.255.0"},
               {PLAT_IFF_UP | PLAT_IFF_BROADCAST, "10.1.0.1", "255.255.0.0"}});
    script.stream = {{false, "prompt"}, {false, "menu"}};
    EXPECT_EQ(Dv_Set_IPAddress(MAC, "10.1.7.20", 16), 0);
    ASSERT_EQ(record.connects.size(), 2u);
    EXPECT_EQ(record.connects[1].address, "10.1.7.20");
}

// A failed receive of the prompt or of the menu is the result, and nothing
// is sent after it.
TEST_F(DoubledAssignment, FailedReceiveOfThePromptOrTheMenuIsItsCode) {
    struct {
        std::deque<plat_double::Chunk> stream;
        std::deque<int> waits;
        int result;
        std::vector<std::string> sent;
    } cases[] = {
        {{}, {PLAT_WAIT_SIGNALLED, PLAT_WAIT_SIGNALLED, PLAT_WAIT_TIMEOUT}, ERR_TIMEOUT_ONREAD, {}},
        {{{false, "prompt"}},
         {PLAT_WAIT_SIGNALLED, PLAT_WAIT_SIGNALLED, PLAT_WAIT_SIGNALLED, PLAT_WAIT_TIMEOUT},
         ERR_TIMEOUT_ONREAD,
         {"M"}},
    };
    for (const auto &c : cases) {
        record = plat_double::Record();
        script.stream = c.stream;
        script.wait_results = c.waits;
        EXPECT_EQ(Dv_Set_IPAddress(MAC, "192.168.1.10", 24), c.result) << c.sent.size();
        EXPECT_EQ(record.sent, c.sent);
        EXPECT_EQ(SessionState, STATE_READY);
        EXPECT_TRUE(plat_double::open_sockets().empty());
    }
}

TEST_F(DoubledAssignment, RejectedAddressStartsNothing) {
    const char *addresses[] = {"10.0.0.20", "255.255.255.255", "192.168.2.10"};
    for (const char *address : addresses) {
        EXPECT_NE(Dv_Set_IPAddress(MAC, address, 24), 0) << address;
        EXPECT_TRUE(record.static_arps.empty()) << address;
        EXPECT_TRUE(record.sockets.empty()) << address;
    }
}

} // namespace
