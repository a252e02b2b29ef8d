// The UDP socket's failure paths: each code, what it closes, and what it
// writes as the sender.
#include "double_fixture.h"

#include "core/tcp.h"
#include "core/udp.h"

using namespace plat_double;

namespace {

// The bytes start with zeros, so each use passes the length 4; as a C string it would be empty.
// The cast is needed because 0xF6 = 246 does not fit a signed char and braces refuse the
// narrowing.
const char QUERY[4] = {0, 0, 0, (char)0xF6};

struct SendCase {
    const char *name;
    void (*arrange)();
    int code;
    Closes closes;
};

void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

class UdpSendFailure : public DoubledTest, public testing::WithParamInterface<SendCase> {};

TEST_P(UdpSendFailure, ClosesWhatItCreated) {
    const SendCase &c = GetParam();
    ready();
    // A marker that no row sends to. Finding 30718 in its place afterwards shows that Udp_Send
    // stores its port before the first step these rows make fail, the name lookup.
    DatagramPort = 777;
    c.arrange();
    EXPECT_EQ(Udp_Send("192.168.1.255", 30718, QUERY, 4), c.code);
    expect_closed(c.closes);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(DatagramPort, 30718);
}

// SendsLess takes 3 of the 4 bytes: for a datagram a short count is a failure that closes both,
// whereas Tcp_Send lets it pass.
INSTANTIATE_TEST_SUITE_P(
    Codes, UdpSendFailure,
    testing::Values(
        SendCase{"NameUnknown", [] { script.resolve_fails = true; }, ERR_GETHOSTBYNAME, CLOSES_NOTHING},
        SendCase{"NoSocket", [] { script.datagram_socket_fails = true; }, ERR_UDP_SOCKET, CLOSES_NOTHING},
        SendCase{"NoEvent", [] { script.event_create_fails = true; }, ERR_WSACREATEEVENT, CLOSES_SOCKET},
        SendCase{"SendFails", [] { script.send_to_results = {PLAT_IO_FAILED}; }, ERR_UDP_SENDTO, CLOSES_BOTH},
        SendCase{"SendsLess", [] { script.send_to_results = {3}; }, ERR_UDP_CANNOTSENDFULLDATA, CLOSES_BOTH}),
    CaseName());

// Outside STATE_READY nothing happens, DatagramPort included.
class UdpSendState : public DoubledTest, public testing::WithParamInterface<int> {};

TEST_P(UdpSendState, LeavesEverythingAlone) {
    ready();
    // The two open states are reached by real calls, so that there is a live socket to disturb;
    // STATE_CLOSED is only assigned.
    if (GetParam() == STATE_STREAM) {
        ASSERT_EQ(Tcp_Connect("192.168.1.10", 30704), 0);
    } else if (GetParam() == STATE_DATAGRAM) {
        ASSERT_EQ(Udp_Send("192.168.1.255", 30718, QUERY, 4), 0);
    } else {
        SessionState = GetParam();
    }
    // Set after the set-up, because the send for STATE_DATAGRAM writes DatagramPort itself. The
    // refused send below names port 30000, so a write would show.
    DatagramPort = 777;
    Record before = record;
    EXPECT_EQ(Udp_Send("192.168.2.255", 30000, QUERY, 4), ERR_UDP_ILLEGALSTATE_ONSEND);
    EXPECT_EQ(DatagramPort, 777);
    EXPECT_EQ(SessionState, GetParam());
    EXPECT_EQ(record.sockets.size(), before.sockets.size());
    EXPECT_EQ(record.closed_sockets.size(), before.closed_sockets.size());
    EXPECT_EQ(record.datagrams_sent.size(), before.datagrams_sent.size());
    // The state is checked before the name lookup, or resolved would have grown.
    EXPECT_EQ(record.resolved.size(), before.resolved.size());
}

// STATE_READY is left out: it is the state from which the send goes ahead.
INSTANTIATE_TEST_SUITE_P(States, UdpSendState, testing::Values(STATE_CLOSED, STATE_STREAM, STATE_DATAGRAM));

class UdpTest : public DoubledTest {
protected:
    // An open datagram socket, its query sent to port 65536 + 30718.
    static void sent() {
        ready();
        ASSERT_EQ(Udp_Send("192.168.1.255", 65536 + 30718, QUERY, 4), 0);
        ASSERT_EQ(SessionState, STATE_DATAGRAM);
    }
};

TEST_F(UdpTest, SendGoesToTheLowPortAndKeepsTheSocket) {
    sent();
    // DatagramPort keeps the whole number, 96254, while the datagram goes to its low 16 bits,
    // 96254 - 65536 = 30718.
    EXPECT_EQ(DatagramPort, 65536 + 30718);
    ASSERT_EQ(record.datagrams_sent.size(), 1u);
    EXPECT_EQ(record.datagrams_sent[0].bytes, std::string(QUERY, 4));
    EXPECT_EQ(record.datagrams_sent[0].address, "192.168.1.255");
    EXPECT_EQ(record.datagrams_sent[0].port, 30718);
    EXPECT_EQ(open_sockets().size(), 1u);
    EXPECT_EQ(open_events().size(), 1u);
    EXPECT_EQ(Udp_Release(), 0);
}

// The bind attempt's outcome does not matter.
TEST_F(UdpTest, ReceiveBindsReadOnlyAndWaitsAfresh) {
    sent();
    script.bind_fails = true;
    const std::string answer(30, 'a');
    // One entry per receive, in order: the two senders differ so that the second call can be seen
    // to read the second datagram and write its own address.
    script.datagrams = {{false, answer, "192.168.1.50"}, {false, answer, "192.168.1.51"}};
    char buffer[100];
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char sender[16];
    // 100 is the capacity handed to the platform, 30 the exact length the answer must have.
    EXPECT_EQ(Udp_Receive(buffer, 100, 30, sender), 0);
    EXPECT_EQ(std::string(buffer, 30), answer);
    EXPECT_STREQ(sender, "192.168.1.50");
    EXPECT_EQ(Udp_Receive(buffer, 100, 30, sender), 0);
    EXPECT_STREQ(sender, "192.168.1.51");
    EXPECT_EQ(SessionState, STATE_DATAGRAM);
    EXPECT_EQ(record.waits, (std::vector<uint32_t>{NET_TIMEOUT_MS, NET_TIMEOUT_MS}));
    EXPECT_EQ(record.recv_from_capacities, (std::vector<int>{100, 100}));
    // One selection per receive and none from the send, for PLAT_FD_READ alone.
    ASSERT_EQ(record.selects.size(), 2u);
    EXPECT_EQ(record.selects[0].mask, (uint32_t)PLAT_FD_READ);
    ASSERT_FALSE(record.binds.empty());
    EXPECT_EQ(record.binds[0].address, "0.0.0.0");
    // The port asked for is again the low 16 bits of the 96254 given to the send.
    EXPECT_EQ(record.binds[0].port, 30718);
    EXPECT_EQ(Udp_Release(), 0);
    expect_closed(CLOSES_BOTH);
}

// What a failed receive does to the sender buffer; SENDER_ANY matches neither branch of the test,
// so that row leaves the buffer unchecked.
enum Sender { SENDER_UNTOUCHED, SENDER_WRITTEN, SENDER_ANY };

struct ReceiveCase {
    const char *name;
    void (*arrange)();
    int code;
    Sender sender;
};

void PrintTo(const ReceiveCase &c, std::ostream *os) { *os << c.name; }

class UdpReceiveFailure : public UdpTest, public testing::WithParamInterface<ReceiveCase> {};

// Every failure but the time-out closes the socket and its event; the
// sender is written whenever a datagram was read, of whatever length.
TEST_P(UdpReceiveFailure, ClosesTheSocket) {
    const ReceiveCase &c = GetParam();
    sent();
    c.arrange();
    char buffer[100];
    char sender[16];
    // All 16 bytes are filled, without a terminator, so the untouched case compares the whole
    // array by length and not as a string.
    memset(sender, 'x', sizeof sender);
    EXPECT_EQ(Udp_Receive(buffer, 100, 30, sender), c.code);
    expect_closed(CLOSES_BOTH);
    EXPECT_EQ(SessionState, STATE_READY);
    if (c.sender == SENDER_WRITTEN) {
        EXPECT_STREQ(sender, "192.168.1.50");
    } else if (c.sender == SENDER_UNTOUCHED) {
        EXPECT_EQ(std::string(sender, 16), std::string(16, 'x'));
    }
    // The failed receive has closed everything and gone back to STATE_READY, so there is nothing
    // left to release.
    EXPECT_EQ(Udp_Release(), ERR_UDP_ILLEGALSTATE_ONEND);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, UdpReceiveFailure,
    testing::Values(ReceiveCase{"SelectFails", [] { script.select_results = {-1}; }, ERR_EVENTSELECT, SENDER_UNTOUCHED},
                    ReceiveCase{"EnumFails",
                                [] {
                                    script.enum_results = {{-1, 0}};
                                },
                                ERR_NETWORKEVENT_ONREAD, SENDER_UNTOUCHED},
                    ReceiveCase{"NoReadEvent",
                                [] {
                                    script.enum_results = {{0, PLAT_FD_CLOSE}};
                                },
                                ERR_UDP_UNEXPECTEDEVENT_ONREAD, SENDER_UNTOUCHED},
                    ReceiveCase{"ReadFails",
                                [] {
                                    script.datagrams = {{true, "", ""}};
                                },
                                ERR_UDP_RECV, SENDER_ANY},
                    ReceiveCase{"Empty",
                                [] {
                                    // A datagram of 0 bytes is read successfully, hence the sender
                                    // is written, yet it gives the same code as a failed read.
                                    script.datagrams = {{false, "", "192.168.1.50"}};
                                },
                                ERR_UDP_RECV, SENDER_WRITTEN},
                    ReceiveCase{"LongerThanCapacity",
                                [] {
                                    // One byte over the capacity of 100; it counts as a failed
                                    // read, not as a wrong length.
                                    script.datagrams = {{false, std::string(101, 'a'), "192.168.1.50"}};
                                },
                                ERR_UDP_RECV, SENDER_WRITTEN},
                    ReceiveCase{"WrongLength",
                                [] {
                                    // 20 bytes fit the capacity but are not the 30 asked for,
                                    // which has a code of its own.
                                    script.datagrams = {{false, std::string(20, 'a'), "192.168.1.50"}};
                                },
                                ERR_UDP_ILLEGAL_RECV_DATA_BYTE, SENDER_WRITTEN}),
    CaseName());

TEST_F(UdpTest, TimeOutKeepsTheSocketForTheRelease) {
    sent();
    script.wait_results = {PLAT_WAIT_TIMEOUT};
    char buffer[100];
    char sender[16];
    EXPECT_EQ(Udp_Receive(buffer, 100, 30, sender), ERR_UDP_TIMEOUT_ONREAD);
    EXPECT_EQ(SessionState, STATE_DATAGRAM);
    EXPECT_EQ(open_sockets().size(), 1u);
    EXPECT_EQ(open_events().size(), 1u);
    record.calls.clear();
    // The time-out left STATE_DATAGRAM, so the release still has work and returns 0; after the
    // other failures it is refused.
    EXPECT_EQ(Udp_Release(), 0);
    EXPECT_EQ(record.calls, (std::vector<std::string>{"close event", "close socket"}));
    expect_closed(CLOSES_BOTH);
    EXPECT_EQ(SessionState, STATE_READY);
}

// Without the datagram socket, receive and release touch nothing: not the
// TCP connection when that is the one open.
class UdpWithoutSocket : public DoubledTest, public testing::WithParamInterface<int> {};

TEST_P(UdpWithoutSocket, TouchesNothing) {
    ready();
    if (GetParam() == STATE_STREAM) {
        ASSERT_EQ(Tcp_Connect("192.168.1.10", 30704), 0);
    } else {
        SessionState = GetParam();
    }
    Record before = record;
    char buffer[100];
    char sender[16] = "unchanged";
    EXPECT_EQ(Udp_Receive(buffer, 100, 30, sender), ERR_UDP_ILLEGALSTATE_ONRECEIVE);
    EXPECT_EQ(Udp_Release(), ERR_UDP_ILLEGALSTATE_ONEND);
    EXPECT_STREQ(sender, "unchanged");
    EXPECT_EQ(SessionState, GetParam());
    EXPECT_EQ(record.closed_sockets.size(), before.closed_sockets.size());
    EXPECT_EQ(record.closed_events.size(), before.closed_events.size());
    EXPECT_EQ(record.selects.size(), before.selects.size());
    EXPECT_EQ(record.waits.size(), before.waits.size());
}

// STATE_READY belongs here, unlike in UdpSendState: a ready session has no datagram socket to
// receive on or release.
INSTANTIATE_TEST_SUITE_P(States, UdpWithoutSocket, testing::Values(STATE_CLOSED, STATE_READY, STATE_STREAM));

} // namespace
