// Start-up and the interface list on the Winsock layer: the broadcast
// table comes from the interfaces of the test network's client side.
#include <gtest/gtest.h>

#include <string>

#include "core/state.h"
#include "karvel.h"
#include "win_support.h"

namespace {

bool table_holds(const std::string &text) {
    for (int slot = 0; slot < BROADCAST_SLOTS && BroadcastTable[slot][0]; slot++)
        if (text == BroadcastTable[slot]) return true;
    return false;
}

} // namespace

TEST(WinLifecycleTest, OpenListsTheTestNetworkButNotLoopback) {
    const std::string &broadcast = karvel_win::setting().broadcast;
    ASSERT_FALSE(broadcast.empty()) << "the driver gives --broadcast";
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_TRUE(table_holds(broadcast)) << "first entry: " << BroadcastTable[0];
    EXPECT_FALSE(table_holds("127.255.255.255"));
    EXPECT_EQ(BroadcastTable[BROADCAST_SLOTS - 1][0], 0);
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(BroadcastTable[0][0], 0);
    // Opened again, the table is built anew.
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_TRUE(table_holds(broadcast));
    EXPECT_EQ(Dv_Close(), 0);
}

TEST(WinLifecycleTest, StartUpIsGrantedTwoPointTwo) {
    const char given[16] = {0};
    ASSERT_EQ(Dv_OpenEx(given), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(SessionState, STATE_CLOSED);
}

// Run on its own, in a namespace whose one interface is loopback.
TEST(WinLoopbackOnlyTest, OpenFindsNoInterfaceAndDeviceCallsAreRefused) {
    ASSERT_TRUE(karvel_win::setting().broadcast.empty()) << "runs without a test network";
    EXPECT_EQ(Dv_Open(), ERR_NONETWORKINTERFACEONINFO);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(BroadcastTable[0][0], 0);
    EXPECT_EQ(Dv_Output("127.0.0.1", 1), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(Dv_Close(), 0);
}
