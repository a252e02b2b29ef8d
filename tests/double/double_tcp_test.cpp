// The TCP connection's failure paths: each code and exactly what it closes.
#include "double_fixture.h"

#include "core/tcp.h"
#include "core/udp.h"

using namespace plat_double;

namespace {

// One row of the connect table. TcpConnectFailure runs arrange once the session is ready, then
// compares the result of Tcp_Connect with code and what was closed with closes. arrange is a plain
// function pointer, so its lambda cannot capture and works on the globals script and SessionState.
struct ConnectCase {
    const char *name;
    const char *host;
    void (*arrange)();
    int code;
    Closes closes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConnectCase; a failing case then prints its name and not the bytes of the struct.
void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.name; }

class TcpConnectFailure : public DoubledTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(TcpConnectFailure, ClosesWhatItCreated) {
    const ConnectCase &c = GetParam();
    ready();
    c.arrange();
    // Read after arrange, since NotReady sets SessionState itself: that row must stay at
    // STATE_CLOSED, the others at the state ready() left.
    int state = SessionState;
    EXPECT_EQ(Tcp_Connect(c.host, 30704), c.code);
    expect_closed(c.closes);
    EXPECT_EQ(SessionState, state);
    // Checks the length of whatever waits took place; a row that fails before the wait, such as
    // NameUnknown, passes here with an empty list.
    for (uint32_t wait : record.waits) EXPECT_EQ(wait, NET_TIMEOUT_MS);
}

// What must be closed grows with the step that fails: nothing until a socket exists, the socket
// alone when its event cannot be created, both from the event selection on. NameUnknown arranges
// nothing because its host is simply not entered in script.names.
INSTANTIATE_TEST_SUITE_P(
    Codes, TcpConnectFailure,
    testing::Values(
        ConnectCase{"NotReady", "192.168.1.10", [] { SessionState = STATE_CLOSED; }, ERR_ILLEGALSTATE_ONCONNECTION,
                    CLOSES_NOTHING},
        ConnectCase{"NameUnknown", "no.such.unit", [] {}, ERR_GETHOSTBYNAME, CLOSES_NOTHING},
        ConnectCase{"NoSocket", "192.168.1.10", [] { script.stream_socket_fails = true; }, ERR_SOCKET, CLOSES_NOTHING},
        ConnectCase{"NoEvent", "192.168.1.10", [] { script.event_create_fails = true; }, ERR_WSACREATEEVENT,
                    CLOSES_SOCKET},
        ConnectCase{"SelectFails", "192.168.1.10", [] { script.select_results = {-1}; }, ERR_EVENTSELECT, CLOSES_BOTH},
        ConnectCase{"ConnectFails", "192.168.1.10", [] { script.connect_results = {PLAT_CONNECT_FAILED}; }, ERR_CONNECT,
                    CLOSES_BOTH},
        ConnectCase{"TimesOut", "192.168.1.10", [] { script.wait_results = {PLAT_WAIT_TIMEOUT}; },
                    ERR_TIMEOUT_ONCONNECTION, CLOSES_BOTH},
        ConnectCase{"EnumFails", "192.168.1.10",
                    [] {
                        script.enum_results = {{-1, 0}};
                    },
                    ERR_NETWORKEVENT_ONCONNECTION, CLOSES_BOTH},
        ConnectCase{"OnlyReadAndClose", "192.168.1.10",
                    [] {
                        // The enumeration succeeds, but the mask lacks PLAT_FD_CONNECT: read and
                        // close alone must not pass for an established connection.
                        script.enum_results = {{0, PLAT_FD_READ | PLAT_FD_CLOSE}};
                    },
                    ERR_UNEXPECTEDEVENT_ONCONNECTION, CLOSES_BOTH},
        ConnectCase{"NoEventRecorded", "192.168.1.10",
                    [] {
                        script.enum_results = {{0, 0}};
                    },
                    ERR_UNEXPECTEDEVENT_ONCONNECTION, CLOSES_BOTH}),
    CaseName());

class TcpTest : public DoubledTest {
protected:
    // An open connection, with the platform's record started afresh.
    static void connected() {
        ready();
        // The connect's own socket stays in the record; ReleaseShutsDownAndClosesBoth takes its
        // handle from record.sockets[0].
        ASSERT_EQ(Tcp_Connect("192.168.1.10", 30704), 0);
        ASSERT_EQ(SessionState, STATE_STREAM);
    }
};

TEST_F(TcpTest, ConnectBindsTheEventAndWaitsOnce) {
    script.names["unit-7"] = "10.0.0.7";
    ready();
    // The port is cut to its low 16 bits: 65536 + 30704 = 96240 goes in, and 30704 must reach the
    // platform. The address is the one script.names gives for the name.
    ASSERT_EQ(Tcp_Connect("unit-7", 65536 + 30704), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    ASSERT_EQ(record.connects.size(), 1u);
    EXPECT_EQ(record.connects[0].address, "10.0.0.7");
    EXPECT_EQ(record.connects[0].port, 30704);
    ASSERT_EQ(record.selects.size(), 1u);
    EXPECT_EQ(record.selects[0].mask, (uint32_t)(PLAT_FD_READ | PLAT_FD_CONNECT | PLAT_FD_CLOSE));
    EXPECT_EQ(record.waits, std::vector<uint32_t>{NET_TIMEOUT_MS});
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, ConnectWhileConnectedLeavesTheConnectionAlone) {
    connected();
    // Another host than the open one: the refusal has to come before a second socket or event is
    // created, so the counts below stay at 1.
    EXPECT_EQ(Tcp_Connect("192.168.1.11", 30704), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(record.sockets.size(), 1u);
    EXPECT_EQ(open_sockets().size(), 1u);
    EXPECT_EQ(open_events().size(), 1u);
    EXPECT_EQ(SessionState, STATE_STREAM);
    EXPECT_EQ(Tcp_Release(), 0);
}

struct StreamCase {
    const char *name;
    void (*arrange)();
    int code;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class TcpStreamFailure : public TcpTest, public testing::WithParamInterface<StreamCase> {};

// A failing send or receive closes the connection; the release after it
// finds nothing to do.
TEST_P(TcpStreamFailure, ClosesTheConnection) {
    const StreamCase &c = GetParam();
    connected();
    // Only after connected(): the connect waits and enumerates too, so a scripted time-out would
    // otherwise hit it and not the receive.
    c.arrange();
    char buffer[16];
    int length = 16;
    // The code chooses the call: only the ERR_SENDERR row sends, the rest receive. A failed
    // receive must leave length at 16.
    int result = c.code == ERR_SENDERR ? Tcp_Send("M", 1) : Tcp_Receive(buffer, &length);
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(length, 16);
    expect_closed(CLOSES_BOTH);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
    EXPECT_TRUE(record.shutdowns.empty());
    for (uint32_t wait : record.waits) EXPECT_EQ(wait, NET_TIMEOUT_MS);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, TcpStreamFailure,
    testing::Values(StreamCase{"SendFails", [] { script.send_results = {PLAT_IO_FAILED}; }, ERR_SENDERR},
                    StreamCase{"ReadTimesOut", [] { script.wait_results = {PLAT_WAIT_TIMEOUT}; }, ERR_TIMEOUT_ONREAD},
                    StreamCase{"EnumFails",
                               [] {
                                   script.enum_results = {{-1, 0}};
                               },
                               ERR_NETWORKEVENT_ONREAD},
                    StreamCase{"RecvFails",
                               [] {
                                   script.stream = {{true, ""}};
                               },
                               ERR_RECVFAIL},
                    StreamCase{"PeerClosed",
                               [] {
                                   script.enum_results = {{0, PLAT_FD_CLOSE}};
                               },
                               ERR_UNEXPECTEDEVENT_ONREAD}),
    CaseName());

// The count the send accepted is not compared with the length.
TEST_F(TcpTest, ShortSendIsNoFailure) {
    connected();
    script.send_results = {3};
    EXPECT_EQ(Tcp_Send("S0\r\n", 4), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, ReleaseShutsDownAndClosesBoth) {
    connected();
    Plat_Socket socket = record.sockets[0].socket;
    // Dropping the connect's calls leaves only those of the release. Its order is fixed: shutdown
    // first, then the socket, then the event, while Udp_Release closes the event before the
    // socket.
    record.calls.clear();
    EXPECT_EQ(Tcp_Release(), 0);
    EXPECT_EQ(record.shutdowns, std::vector<Plat_Socket>{socket});
    EXPECT_EQ(record.calls, (std::vector<std::string>{"shutdown", "close socket", "close event"}));
    expect_closed(CLOSES_BOTH);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

// A state failure touches nothing: not the UDP socket when that is the
// one open, and no platform call at all.
class TcpStateFailure : public DoubledTest, public testing::WithParamInterface<int> {};

TEST_P(TcpStateFailure, TouchesNothing) {
    ready();
    // A real UDP query opens the socket that the TCP calls must leave alone; for STATE_CLOSED the
    // state is simply assigned.
    if (GetParam() == STATE_DATAGRAM) {
        ASSERT_EQ(Udp_Send("192.168.1.255", 30718, "Q", 1), 0);
    }
    if (GetParam() == STATE_CLOSED) SessionState = STATE_CLOSED;
    // Copied after the set-up, so any growth comes from the three refused calls below.
    Record before = record;
    char buffer[8];
    int length = 8;
    EXPECT_EQ(Tcp_Send("M", 1), ERR_ILLEGALSTATE_ONWRITE);
    EXPECT_EQ(Tcp_Receive(buffer, &length), ERR_ILLEGALSTATE_ONREAD);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
    EXPECT_EQ(SessionState, GetParam());
    EXPECT_EQ(record.closed_sockets.size(), before.closed_sockets.size());
    EXPECT_EQ(record.closed_events.size(), before.closed_events.size());
    EXPECT_EQ(record.sent.size(), before.sent.size());
    EXPECT_EQ(record.waits.size(), before.waits.size());
    EXPECT_EQ(record.shutdowns.size(), 0u);
    if (GetParam() == STATE_DATAGRAM) {
        // Its 0 shows that the UDP socket came through still open.
        EXPECT_EQ(Udp_Release(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(States, TcpStateFailure, testing::Values(STATE_CLOSED, STATE_DATAGRAM));

} // namespace
