// Start-up, the interface list and the broadcast table, and the opening
// and closing exports, where the real sockets layer would not fail or
// would not show the interfaces a test needs.
#include "double_fixture.h"

#include "core/lifecycle.h"
#include "core/tcp.h"

using namespace plat_double;

namespace {

const uint32_t UP_BROADCAST = PLAT_IFF_UP | PLAT_IFF_BROADCAST;

std::vector<std::string> table_entries() {
    std::vector<std::string> entries;
    for (int slot = 0; slot < BROADCAST_SLOTS && BroadcastTable[slot][0] != 0; slot++)
        entries.push_back(BroadcastTable[slot]);
    return entries;
}

class Lifecycle : public DoubledTest {};

struct StartupCase {
    const char *name;
    int startup_result;
    uint16_t granted;
    int code;
};

void PrintTo(const StartupCase &c, std::ostream *os) { *os << c.name; }

class NetStartup : public DoubledTest, public testing::WithParamInterface<StartupCase> {};

// A failed start-up is cleaned up once and leaves the state as it was.
TEST_P(NetStartup, FailsAndCleansUpOnce) {
    const StartupCase &c = GetParam();
    script.startup_result = c.startup_result;
    script.granted_version = c.granted;
    for (int state : {STATE_CLOSED, STATE_READY}) {
        record = Record();
        SessionState = state;
        NetTimeout = 1;
        EXPECT_EQ(Net_Startup(), c.code);
        EXPECT_EQ(record.requested_version, 0x0202);
        EXPECT_EQ(record.cleanups, 1);
        EXPECT_EQ(SessionState, state);
        EXPECT_EQ(NetTimeout, NET_TIMEOUT_MS);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, NetStartup,
                         testing::Values(StartupCase{"StartFails", 10091, 0x0202, ERR_WSASTARTUPFAIL},
                                         StartupCase{"GrantsOneOne", 0, 0x0101, ERR_WINSOCKVERSIONFAIL},
                                         StartupCase{"GrantsTwoOne", 0, 0x0102, ERR_WINSOCKVERSIONFAIL}),
                         CaseName());

struct ListCase {
    const char *name;
    void (*arrange)();
    int code;
    bool probe_made;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

class LoadBroadcasts : public DoubledTest, public testing::WithParamInterface<ListCase> {};

// The list's failures leave the library closed and the sockets layer
// started, with the probe (if made) closed.
TEST_P(LoadBroadcasts, FailsClosed) {
    const ListCase &c = GetParam();
    script.interfaces = {{PLAT_IFF_UP | PLAT_IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"},
                         {PLAT_IFF_UP | PLAT_IFF_POINTTOPOINT, "10.8.0.1", "255.255.255.255"}};
    c.arrange();
    ready();
    EXPECT_EQ(Net_Load_Broadcasts(), c.code);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(record.sockets.size(), c.probe_made ? 1u : 0u);
    EXPECT_TRUE(open_sockets().empty());
    EXPECT_EQ(record.cleanups, 0);
    EXPECT_TRUE(table_entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LoadBroadcasts,
    testing::Values(ListCase{"NoProbe", [] { script.probe_socket_fails = true; }, ERR_SOCKETONINFO, false},
                    ListCase{"ListFails", [] { script.interface_list_fails = true; }, ERR_WSAIOCTLONINFO, true},
                    ListCase{"ListTooLong",
                             [] {
                                 script.interfaces.resize(21, {UP_BROADCAST, "192.168.1.20", "255.255.255.0"});
                             },
                             ERR_WSAIOCTLONINFO, true},
                    ListCase{"OnlyLoopbackAndPointToPoint", [] {}, ERR_NONETWORKINTERFACEONINFO, true}),
    CaseName());

// The entries keep the list's order; each is the address with every host
// bit of its mask set, whatever the record's flags but the two skipped.
TEST_F(Lifecycle, LoopbackAndPointToPointAreSkippedAndNoOtherFlagCounts) {
    script.interfaces = {{PLAT_IFF_UP | PLAT_IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"},
                         {0, "192.168.1.20", "255.255.255.0"},
                         {PLAT_IFF_UP | PLAT_IFF_POINTTOPOINT, "10.8.0.1", "255.255.255.255"},
                         {PLAT_IFF_UP | PLAT_IFF_MULTICAST, "10.1.2.3", "255.255.0.0"},
                         {UP_BROADCAST | PLAT_IFF_LOOPBACK | PLAT_IFF_POINTTOPOINT, "172.16.0.1", "255.255.0.0"},
                         {UP_BROADCAST, "172.17.5.4", "255.255.255.252"}};
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(table_entries(), (std::vector<std::string>{"192.168.1.255", "10.1.255.255", "172.17.5.7"}));
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(record.interface_capacity, 20u);
    expect_closed(CLOSES_SOCKET);
}

TEST_F(Lifecycle, TwentyRecordsFillTwentySlotsAndTheLastStaysEmpty) {
    for (int i = 0; i < 20; i++)
        script.interfaces.push_back({UP_BROADCAST, "10.0." + std::to_string(i) + ".1", "255.255.255.0"});
    ASSERT_EQ(Dv_Open(), 0);
    std::vector<std::string> entries = table_entries();
    ASSERT_EQ(entries.size(), 20u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(entries[i], "10.0." + std::to_string(i) + ".255");
    EXPECT_EQ(BroadcastTable[20][0], 0);
}

// The table is cleared before the start-up, so a failed one leaves it empty.
TEST_F(Lifecycle, OpenWithFailingStartUpLeavesTheTableEmpty) {
    memset(BroadcastTable, 'x', sizeof BroadcastTable);
    script.startup_result = 10091;
    EXPECT_EQ(Dv_Open(), ERR_WSASTARTUPFAIL);
    for (size_t i = 0; i < sizeof BroadcastTable; i++) ASSERT_EQ(((char *)BroadcastTable)[i], 0) << "byte " << i;
    EXPECT_TRUE(record.sockets.empty());
}

// Each Dv_Open starts the sockets layer once more; Dv_Close stops it once.
TEST_F(Lifecycle, OpenTwiceStartsTwiceAndCloseCleansUpOnce) {
    script.interfaces = {{UP_BROADCAST, "192.168.1.20", "255.255.255.0"}};
    ASSERT_EQ(Dv_Open(), 0);
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(record.startups, 2);
    EXPECT_EQ(record.cleanups, 0);
    EXPECT_EQ(Dv_Close(), 0);
    EXPECT_EQ(record.cleanups, 1);
    EXPECT_EQ(SessionState, STATE_CLOSED);
}

// Dv_Close empties each slot by its first byte alone, closes no socket
// (not even an open connection) and keeps the settings.
TEST_F(Lifecycle, CloseWritesOnlyFirstBytes) {
    ready();
    ASSERT_EQ(Tcp_Connect("192.168.1.10", 30704), 0);
    memset(BroadcastTable, 'x', sizeof BroadcastTable);
    memset(GivenAddress, 'g', sizeof GivenAddress);
    PortNumber = 70000;
    EXPECT_EQ(Dv_Close(), 0);
    for (int slot = 0; slot < BROADCAST_SLOTS; slot++) {
        EXPECT_EQ(BroadcastTable[slot][0], 0);
        EXPECT_EQ(std::string(BroadcastTable[slot] + 1, BROADCAST_SLOT_SIZE - 1), std::string(19, 'x'));
    }
    EXPECT_EQ(record.cleanups, 1);
    EXPECT_TRUE(record.closed_sockets.empty());
    EXPECT_TRUE(record.closed_events.empty());
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(PortNumber, 70000);
    EXPECT_EQ(NetTimeout, NET_TIMEOUT_MS);
    EXPECT_EQ(std::string((char *)GivenAddress, 16), std::string(16, 'g'));
}

// Dv_OpenEx keeps the 16 bytes as given, NULs and all, and leaves the
// table alone.
// The address is kept up to its terminator: the bytes behind it stand for
// memory past the end of a short text, which is not read.
TEST_F(Lifecycle, OpenExKeepsTheAddressTextAndLeavesTheTable) {
    memset(BroadcastTable, 'x', sizeof BroadcastTable);
    memset(GivenAddress, 'y', sizeof GivenAddress);
    const char given[17] = "10.0.0.1\0abcdefg";
    EXPECT_EQ(Dv_OpenEx(given), 0);
    const unsigned char kept[16] = {'1', '0', '.', '0', '.', '0', '.', '1'};
    EXPECT_EQ(memcmp(GivenAddress, kept, 16), 0);
    EXPECT_EQ(SessionState, STATE_READY);
    for (size_t i = 0; i < sizeof BroadcastTable; i++) ASSERT_EQ(((char *)BroadcastTable)[i], 'x') << "byte " << i;
    EXPECT_TRUE(record.sockets.empty());
    EXPECT_EQ(record.interface_lists, 0);
}

// A failed start-up returns before the address is read, so even an absent
// one does no harm.
TEST_F(Lifecycle, OpenExWithFailingStartUpReadsNoAddress) {
    script.startup_result = 10091;
    EXPECT_EQ(Dv_OpenEx(nullptr), ERR_WSASTARTUPFAIL);
    script.startup_result = 0;
    script.granted_version = 0x0101;
    EXPECT_EQ(Dv_OpenEx(nullptr), ERR_WINSOCKVERSIONFAIL);
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(record.cleanups, 2);
}

} // namespace
