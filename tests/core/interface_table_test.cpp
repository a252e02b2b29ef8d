// The broadcast table from interfaces that the test adds to its own
// namespace: each netmask, and the kinds of interface that the table leaves
// out or keeps. Linux only: under wine the driver builds the one test
// network, and lifecycle_test.cpp checks the table there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/state.h"
#include "karvel.h"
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
