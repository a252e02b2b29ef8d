// Opening and closing the library, the broadcast table it builds from the
// interfaces of the test's own namespace, the version text and the port
// setting.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/state.h"
#include "core/tcp.h"
#include "karvel.h"
#include "peers.h"
#include "testnet.h"

using karvel_sim::run_command;

namespace {

bool ip(const std::string &args) {
    std::vector<std::string> argv = {"ip"};
    size_t start = 0;
    while (start < args.size()) {
        size_t end = args.find(' ', start);
        if (end == std::string::npos) end = args.size();
        argv.push_back(args.substr(start, end - start));
        start = end + 1;
    }
    return run_command(argv) == 0;
}

std::string slot(int i) { return std::string(BroadcastTable[i]); }

} // namespace

struct VersionCase {
    int capacity;
    int result;
    int length_after;
    const char *text;  // what the buffer then starts with
    bool terminated;
};

std::ostream &operator<<(std::ostream &out, const VersionCase &c) { return out << "capacity " << c.capacity; }

class VersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, CopiesUpToTheCapacity) {
    const VersionCase &c = GetParam();
    char buffer[128];
    memset(buffer, '#', sizeof buffer);
    int length = c.capacity;
    EXPECT_EQ(Dv_Get_DllVersion(buffer, &length), c.result);
    EXPECT_EQ(length, c.length_after);
    size_t n = strlen(c.text);
    EXPECT_EQ(std::string(buffer, n), c.text);
    EXPECT_EQ(buffer[n], c.terminated ? '\0' : '#');
}

INSTANTIATE_TEST_SUITE_P(Capacities, VersionTest,
                         testing::Values(VersionCase{100, 0, 21, "Karvel.DLL Rev. 2.001", true},
                                         VersionCase{22, 0, 21, "Karvel.DLL Rev. 2.001", true},
                                         VersionCase{21, 0, 21, "Karvel.DLL Rev. 2.001", false},
                                         VersionCase{5, 0, 5, "Karve", false},
                                         VersionCase{0, ERR_ILLEGAL_INPUT_PARAMETER, 0, "", false},
                                         VersionCase{-3, 0, -3, "", false}));

TEST(Version, NullBufferIsRejected) {
    int length = 100;
    EXPECT_EQ(Dv_Get_DllVersion(nullptr, &length), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(length, 100);
    char buffer[4];
    EXPECT_EQ(Dv_Get_DllVersion(buffer, nullptr), ERR_ILLEGAL_INPUT_PARAMETER);
}

TEST(PortNumber, BelowOneIsRejectedAndThereIsNoUpperLimit) {
    EXPECT_EQ(Dv_Get_PortNo(), 10001);
    EXPECT_EQ(Dv_Set_PortNo(0), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Set_PortNo(-5), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Get_PortNo(), 10001);
    EXPECT_EQ(Dv_Set_PortNo(70000), 0);
    EXPECT_EQ(Dv_Get_PortNo(), 70000);
    // The setting outlives a close and a new open.
    ASSERT_TRUE(ip("link add kvd0 type bridge") && ip("addr add 192.168.1.20/24 dev kvd0"));
    EXPECT_EQ(Dv_Open(), 0);
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(Dv_Open(), 0);
    EXPECT_EQ(Dv_Get_PortNo(), 70000);
    Dv_Close();
}

TEST(Lifecycle, CloseWithoutOpen) {
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(SessionState, STATE_CLOSED);
}

TEST(Lifecycle, OnlyLoopbackMeansNoInterface) {
    EXPECT_EQ(Dv_Open(), ERR_NONETWORKINTERFACEONINFO);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(slot(0), "");
    EXPECT_EQ(Dv_Output("192.168.1.10", 0x55), ERR_ILLEGALSTATE_ONCONNECTION);
    int data = -7, status = -7;
    EXPECT_EQ(Dv_Input("192.168.1.10", &data, &status), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(data, -7);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(Dv_Close(), 0);
}

struct MaskCase {
    const char *cidr;
    const char *broadcast;
};

std::ostream &operator<<(std::ostream &out, const MaskCase &c) { return out << c.cidr; }

class BroadcastTest : public testing::TestWithParam<MaskCase> {};

TEST_P(BroadcastTest, EntryIsAddressWithAllHostBitsSet) {
    ASSERT_TRUE(ip("link add kvd0 type bridge"));
    ASSERT_TRUE(ip(std::string("addr add ") + GetParam().cidr + " dev kvd0"));
    EXPECT_EQ(Dv_Open(), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(slot(0), GetParam().broadcast);
    EXPECT_EQ(slot(1), "");
    Dv_Close();
}

INSTANTIATE_TEST_SUITE_P(Masks, BroadcastTest,
                         testing::Values(MaskCase{"192.168.1.20/24", "192.168.1.255"},
                                         MaskCase{"192.168.1.20/16", "192.168.255.255"},
                                         MaskCase{"192.168.1.20/0", "255.255.255.255"}));

TEST(Lifecycle, TableSkipsLoopbackAndPointToPointAndTakesDownInterfaces) {
    // A point-to-point tunnel, a bridge that stays down, a bridge that is up.
    ASSERT_TRUE(ip("tuntap add mode tun name kvt0") && ip("addr add 10.9.9.1 peer 10.9.9.2 dev kvt0") &&
                ip("link set kvt0 up"));
    ASSERT_TRUE(ip("link add kvd0 type bridge") && ip("addr add 10.1.2.3/8 dev kvd0"));
    ASSERT_TRUE(ip("link add kvb0 type bridge") && ip("addr add 172.20.0.1/16 dev kvb0") && ip("link set kvb0 up"));
    ASSERT_EQ(Dv_Open(), 0);
    std::vector<std::string> entries;
    for (int i = 0; i < BROADCAST_SLOTS && BroadcastTable[i][0]; i++) entries.push_back(slot(i));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"10.255.255.255", "172.20.255.255"}));
    EXPECT_EQ(slot(BROADCAST_SLOTS - 1), "");
    Dv_Close();
    for (int i = 0; i < BROADCAST_SLOTS; i++) EXPECT_EQ(BroadcastTable[i][0], 0);
}

TEST(Lifecycle, OpenCloseOpenBuildsTheTableAgain) {
    ASSERT_TRUE(ip("link add kvd0 type bridge") && ip("addr add 192.168.1.20/24 dev kvd0"));
    ASSERT_EQ(Dv_Open(), 0);
    Dv_Close();
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(slot(0), "");
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(slot(0), "192.168.1.255");
    Dv_Close();
}

TEST(Lifecycle, OpenExConnectsWithAnEmptyTable) {
    karvel_test::TcpPeer peer([](int fd) { karvel_test::wait_for_close(fd); });
    const char given[17] = "0123456789ABCDEF";
    ASSERT_EQ(Dv_OpenEx(given), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(memcmp(GivenAddress, given, 16), 0);
    EXPECT_EQ(slot(0), "");
    EXPECT_EQ(Tcp_Connect("127.0.0.1", peer.port()), 0);
    EXPECT_EQ(Tcp_Release(), 0);
    Dv_Close();
    EXPECT_EQ(memcmp(GivenAddress, given, 16), 0);
}

TEST(Lifecycle, OpenExWithoutAnAddressKeepsZeros) {
    memset(GivenAddress, 0x5A, sizeof GivenAddress);
    ASSERT_EQ(Dv_OpenEx(nullptr), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    const unsigned char zero[16] = {0};
    EXPECT_EQ(memcmp(GivenAddress, zero, 16), 0);
    Dv_Close();
}
