// Dv_Get_IPAddress in the test network, against simulated units.
#include <string.h>

#include "sim_fixture.h"

using karvel_sim::DiscoveryFault;

namespace {

// Runs the address search against simulated units and checks the address text, the length, the
// session state, the time taken and the number of queries each unit saw. A test first adds its
// networks and units, then opens the library, and then calls the helper search(), which leaves its
// results in the fixture's fields for the checks that follow. Query counts are read from the
// unit's side, so they show what was really sent and not just what was returned.
const char *const MAC = "00-20-4A-E0-57-57";

class Discovery : public SimNetTest {
protected:
    // Length goes in as the capacity of the buffer and comes back as the length of the text. The
    // marker put in ip beforehand tells a call that empties the buffer from one that never touches
    // it. A capacity above 32 would overstate the real buffer.
    int search(const char *mac_text = MAC, int capacity = 16) {
        length = capacity;
        strcpy(ip, "untouched");
        auto start = std::chrono::steady_clock::now();
        int result = Dv_Get_IPAddress(mac_text, ip, &length);
        took_ms = elapsed_ms(start);
        return result;
    }
    char ip[32];
    int length = 0;
    long long took_ms = 0;
};

TEST_F(Discovery, FindsTheUnitAtTheAddressItAnsweredFrom) {
    karvel_sim::Unit &u = unit(network("192.168.1.1/24"), "192.168.1.10", MAC);
    ASSERT_EQ(Dv_Open(), 0);
    for (const char *text : {"00-20-4A-E0-57-57", "00:20:4A:E0:57:57"}) {
        ASSERT_EQ(search(text, 20), 0) << text;
        EXPECT_STREQ(ip, "192.168.1.10");
        EXPECT_EQ(length, 12);
        EXPECT_EQ(SessionState, STATE_READY);
    }
    // One query for each of the two spellings of the address; the count runs on across searches.
    EXPECT_EQ(u.discovery_query_count(), 2);
}

// A host with three addresses on one network lists its broadcast address
// three times; the search asks there once.
TEST_F(Discovery, NetworkOfSeveralHostAddressesIsAskedOnce) {
    int n = network("192.168.1.1/24");
    karvel_sim::Unit &u = unit(n, "192.168.1.10", "00-20-4A-00-00-01");
    for (const char *extra : {"192.168.1.2/24", "192.168.1.3/24"})
        ASSERT_EQ(karvel_sim::run_command({"ip", "addr", "add", extra, "dev", net_.bridge_name(n)}), 0);
    ASSERT_EQ(Dv_Open(), 0);
    // The third entry must repeat the same broadcast address, or the single query counted below
    // would prove nothing about duplicates.
    ASSERT_STREQ(BroadcastTable[2], "192.168.1.255");
    EXPECT_EQ(search(), ERR_DEVICE_NOTFOUND);
    EXPECT_EQ(u.discovery_query_count(), 1);
    // Asking three times with a full wait each would take about 15 s; the limit of 10 s allows for
    // one wait only.
    EXPECT_LT(took_ms, 2 * 5000);
}

TEST_F(Discovery, DropsAnotherUnitsAnswer) {
    karvel_sim::Unit &u = unit(network("192.168.1.1/24"), "192.168.1.10", MAC);
    u.set_discovery_fault(DiscoveryFault::OtherFirst());
    ASSERT_EQ(Dv_Open(), 0);
    ASSERT_EQ(search(), 0);
    EXPECT_STREQ(ip, "192.168.1.10");
    // Both answers were sent, so the search really had to pass over the first one to reach the
    // right address.
    EXPECT_EQ(u.discovery_answer_count(), 2);
}

TEST_F(Discovery, FindsTheUnitOnTheSecondNetworkAfterTheFirstWait) {
    karvel_sim::Unit &silent = unit(network("192.168.1.1/24"), "192.168.1.10", "00-20-4A-00-00-01");
    silent.set_discovery_fault(DiscoveryFault::Silent());
    karvel_sim::Unit &wanted = unit(network("192.168.2.1/24"), "192.168.2.10", MAC);
    ASSERT_EQ(Dv_Open(), 0);
    // The order of the table matters: the silent network has to come first for its wait to be
    // spent before the second is asked.
    ASSERT_STREQ(BroadcastTable[0], "192.168.1.255");
    ASSERT_STREQ(BroadcastTable[1], "192.168.2.255");
    ASSERT_EQ(search(), 0);
    EXPECT_STREQ(ip, "192.168.2.10");
    EXPECT_EQ(length, 12);
    EXPECT_EQ(silent.discovery_query_count(), 1);
    EXPECT_EQ(wanted.discovery_query_count(), 1);
    // The first network's full wait, and not a second one.
    EXPECT_GE(took_ms, 5000);
    EXPECT_LT(took_ms, 9000);
}

TEST_F(Discovery, NobodyAnsweringIsNotFound) {
    karvel_sim::Unit &u = unit(network("192.168.1.1/24"), "192.168.1.10", MAC);
    u.set_discovery_fault(DiscoveryFault::Silent());
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(search(), ERR_DEVICE_NOTFOUND);
    EXPECT_STREQ(ip, "");
    // When nobody answers, the text is emptied but the length keeps the capacity passed in.
    EXPECT_EQ(length, 16);
    EXPECT_GE(took_ms, 5000);
    EXPECT_LT(took_ms, 9000);
    EXPECT_EQ(u.discovery_query_count(), 1);
    EXPECT_EQ(SessionState, STATE_READY);
}

class DiscoveryAnswerLength : public Discovery, public testing::WithParamInterface<int> {};

// An answer of the wrong size gives an error of its own, unlike another unit's answer, which is
// skipped while the search goes on.
TEST_P(DiscoveryAnswerLength, EndsTheSearch) {
    karvel_sim::Unit &u = unit(network("192.168.1.1/24"), "192.168.1.10", MAC);
    u.set_discovery_fault(DiscoveryFault::Length(GetParam()));
    ASSERT_EQ(Dv_Open(), 0);
    EXPECT_EQ(search(), ERR_UDP_ILLEGAL_RECV_DATA_BYTE);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(SessionState, STATE_READY);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DiscoveryAnswerLength, testing::Values(29, 31));

TEST_F(Discovery, NeverOpenedSendsNothing) {
    karvel_sim::Unit &u = unit(network("192.168.1.1/24"), "192.168.1.10", MAC);
    EXPECT_EQ(search(), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_STREQ(ip, "");
    EXPECT_EQ(SessionState, STATE_CLOSED);
    // Opened, the same search sends its one query.
    ASSERT_EQ(Dv_Open(), 0);
    ASSERT_EQ(search(), 0);
    // The count covers both searches, so a total of one shows that the search before opening sent
    // nothing.
    EXPECT_EQ(u.discovery_query_count(), 1);
}

TEST_F(Discovery, BadArgumentsAreRejectedBeforeAnythingIsSent) {
    karvel_sim::Unit &u = unit(network("192.168.1.1/24"), "192.168.1.10", MAC);
    ASSERT_EQ(Dv_Open(), 0);
    // Capacity 15 is one short of the longest dotted address, 15 characters, with its terminator.
    // The others are lowercase digits, mixed separators and no text at all.
    struct {
        const char *mac;
        int capacity;
    } cases[] = {{MAC, 15}, {"00-20-4a-e0-57-57", 16}, {"00-20:4A-E0-57-57", 16}, {nullptr, 16}};
    for (const auto &c : cases) {
        EXPECT_EQ(search(c.mac, c.capacity), ERR_ILLEGAL_INPUT_PARAMETER) << (c.mac ? c.mac : "(null)");
        // Unlike a failed search, a rejected call leaves both the buffer and the length as they
        // were.
        EXPECT_STREQ(ip, "untouched");
        EXPECT_EQ(length, c.capacity);
    }
    int capacity = 16;
    EXPECT_EQ(Dv_Get_IPAddress(MAC, nullptr, &capacity), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(Dv_Get_IPAddress(MAC, ip, nullptr), ERR_ILLEGAL_INPUT_PARAMETER);
    EXPECT_EQ(SessionState, STATE_READY);
    // A valid search after them sends the only query the unit sees.
    ASSERT_EQ(search(), 0);
    EXPECT_EQ(u.discovery_query_count(), 1);
}

} // namespace
