// Opening and closing the library, on each platform's layer: the version
// text, the port setting, the broadcast table built from the test network
// beside loopback, and what a host with loopback alone gets.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/state.h"
#include "core/tcp.h"
#include "karvel.h"
#include "test_sockets.h"

namespace {

// The tests call the exported functions and then read the library's globals SessionState,
// BroadcastTable and GivenAddress to see what each call left behind. Dv_Open fills the table from
// the interfaces and fails without a usable one, so a TestNetwork must exist first; Dv_OpenEx
// takes a 16-byte address and leaves the table empty. State and port setting belong to the
// process, so each test that opens the library closes it again and the port test puts 10001 back.
std::string slot(int i) { return std::string(BroadcastTable[i]); }

// Entries are packed from slot 0, so the first empty slot ends the search; the BROADCAST_SLOTS
// bound ends it when the table is full.
bool table_holds(const std::string &text) {
    for (int i = 0; i < BROADCAST_SLOTS && BroadcastTable[i][0]; i++)
        if (text == BroadcastTable[i]) return true;
    return false;
}

} // namespace

struct VersionCase {
    int capacity;
    int result;
    // The length goes in as the capacity and comes back as the number of characters copied,
    // without a terminator: 100 becomes 21.
    int length_after;
    const char *text; // what the buffer then starts with
    // The terminator is written only if a byte is left after the text: 22 bytes hold the 21
    // characters and the zero, 21 bytes hold the characters alone.
    bool terminated;
};

std::ostream &operator<<(std::ostream &out, const VersionCase &c) { return out << "capacity " << c.capacity; }

class VersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, CopiesUpToTheCapacity) {
    const VersionCase &c = GetParam();
    char buffer[128];
    // The fill shows which bytes the call left alone. With capacity 5, buffer[5] must still be
    // '#', so nothing was written past the capacity.
    memset(buffer, '#', sizeof buffer);
    int length = c.capacity;
    EXPECT_EQ(Dv_Get_DllVersion(buffer, &length), c.result);
    EXPECT_EQ(length, c.length_after);
    size_t n = strlen(c.text);
    EXPECT_EQ(std::string(buffer, n), c.text);
    EXPECT_EQ(buffer[n], c.terminated ? '\0' : '#');
}

// Zero and negative capacities differ: 0 is refused with an error, while -3 returns 0 and changes
// neither length nor buffer.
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

// The accepted range ends at 65535. 0 and 65536 lie just outside the limits, and a refused value
// must leave the earlier setting in force.
TEST(PortNumber, OnlySixteenBitPortsAreTaken) {
    EXPECT_EQ(Dv_Get_PortNo(), 10001);
    for (int refused : {0, -5, 65536, 70000}) {
        EXPECT_EQ(Dv_Set_PortNo(refused), ERR_ILLEGAL_INPUT_PARAMETER) << refused;
        EXPECT_EQ(Dv_Get_PortNo(), 10001) << refused;
    }
    EXPECT_EQ(Dv_Set_PortNo(65535), 0);
    EXPECT_EQ(Dv_Get_PortNo(), 65535);
    // The setting outlives a close and a new open.
    karvel_test::TestNetwork net;
    // Dv_Open fails on a host with loopback alone, so the network has to be up before the first
    // open.
    ASSERT_FALSE(net.broadcast().empty()) << net.error();
    EXPECT_EQ(Dv_Open(), 0);
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(Dv_Open(), 0);
    EXPECT_EQ(Dv_Get_PortNo(), 65535);
    Dv_Close();
    // For the tests that follow in the same process.
    Dv_Set_PortNo(10001);
}

// Closing a closed library counts as success, so clean-up code may call Dv_Close whatever the
// state.
TEST(Lifecycle, CloseWithoutOpen) {
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(SessionState, STATE_CLOSED);
}

TEST(Lifecycle, OpenCloseOpenBuildsTheTableAgain) {
    karvel_test::TestNetwork net;
    ASSERT_FALSE(net.broadcast().empty()) << net.error();
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(slot(0), net.broadcast());
    // One test network gives exactly one entry; loopback must not take the second slot.
    EXPECT_EQ(slot(1), "");
    EXPECT_EQ(slot(BROADCAST_SLOTS - 1), "");
    EXPECT_FALSE(table_holds("127.255.255.255"));
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    // The close empties the table, so the entry found after the second open must come from a new
    // build.
    EXPECT_EQ(slot(0), "");
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(slot(0), net.broadcast());
    EXPECT_EQ(Dv_Close(), 0);
}

TEST(Lifecycle, OpenExConnectsWithAnEmptyTable) {
    karvel_test::TcpListener listener;
    // The 17th byte is the literal's terminating zero; only the first 16 are compared.
    const char given[17] = "0123456789ABCDEF";
    ASSERT_EQ(Dv_OpenEx(given), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(memcmp(GivenAddress, given, 16), 0);
    EXPECT_EQ(slot(0), "");
    EXPECT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    EXPECT_EQ(Tcp_Release(), 0);
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    // The address outlives the close; only the table and the state are reset.
    EXPECT_EQ(memcmp(GivenAddress, given, 16), 0);
}

TEST(Lifecycle, OpenExWithoutAnAddressKeepsZeros) {
    // A non-zero fill first, so that the zeros found later must have been written by Dv_OpenEx.
    memset(GivenAddress, 0x5A, sizeof GivenAddress);
    ASSERT_EQ(Dv_OpenEx(nullptr), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    const unsigned char zero[16] = {0};
    EXPECT_EQ(memcmp(GivenAddress, zero, 16), 0);
    Dv_Close();
}

// Under wine this runs on its own, in a namespace whose one interface is
// loopback (windows.loopback_only).
TEST(LoopbackOnly, OpenFindsNoInterfaceAndDeviceCallsAreRefused) {
    ASSERT_TRUE(karvel_test::only_loopback()) << "runs without a test network";
    // A failed open leaves the state closed, which is why the device calls below are refused.
    EXPECT_EQ(Dv_Open(), ERR_NONETWORKINTERFACEONINFO);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(slot(0), "");
    EXPECT_EQ(Dv_Output("192.168.1.10", 0x55), ERR_ILLEGALSTATE_ONCONNECTION);
    // -7 is a marker: a refused call must not write to its outputs.
    int data = -7, status = -7;
    EXPECT_EQ(Dv_Input("192.168.1.10", &data, &status), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(data, -7);
    EXPECT_EQ(status, -7);
    EXPECT_EQ(Dv_Close(), 0);
}
