// The TCP connection against real sockets, on each platform's layer:
// loopback peers, a port with no listener, a name that does not resolve
// and a test-network address where nothing answers.
#include <gtest/gtest.h>

#include <string>

#include "core/tcp.h"
#include "transport_fixture.h"

using karvel_test::TcpConnection;
using karvel_test::TcpListener;

// Each test starts from STATE_READY, which the fixture sets up, and Tcp_Connect moves the library
// to STATE_STREAM for its single connection. Tcp_Release, a failed send or a failed receive closes
// that connection and returns to STATE_READY. The fixture checks the state and the handle count at
// the end, so a test must release whatever connection it still holds. The last test does without
// the fixture because it needs a closed library.
class TcpTest : public TransportTest {};

TEST_F(TcpTest, SendAndReceiveOverAConnection) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    ASSERT_EQ(Tcp_Send("hello", 5), 0);
    EXPECT_EQ(peer.read(5), "hello");
    ASSERT_TRUE(peer.send("echo:hello"));
    char buffer[64];
    std::string got;
    // TCP keeps no message boundaries, so the ten bytes may arrive in pieces. The length is set
    // anew on each pass because Tcp_Receive replaces it with the count it read.
    while (got.size() < 10) {
        int length = sizeof buffer;
        ASSERT_EQ(Tcp_Receive(buffer, &length), 0);
        got.append(buffer, length);
    }
    EXPECT_EQ(got, "echo:hello");
    EXPECT_EQ(Tcp_Release(), 0);
    EXPECT_TRUE(peer.peer_closed());
    // The first release already returned the state to ready, so a second one has nothing to close
    // and is refused.
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

TEST_F(TcpTest, ConnectWhileOpenLeavesTheConnectionAlone) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(peer.send("x"));
    // The refused call must not touch the open connection: the byte the peer sent before it is
    // still readable afterwards.
    EXPECT_EQ(Tcp_Connect("127.0.0.1", listener.port()), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(SessionState, STATE_STREAM);
    char byte;
    int length = 1;
    EXPECT_EQ(Tcp_Receive(&byte, &length), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(Tcp_Release(), 0);
}

// The address neither accepts nor refuses, so only the library's own time-out can end the call.
// The lower limit shows that it really waited; the upper one leaves two seconds for a slow host.
TEST_F(TcpTest, SilentAddressTimesOutAfterFiveSeconds) {
    karvel_test::TestNetwork net;
    ASSERT_FALSE(net.silent_address().empty()) << net.error();
    int result = 0;
    long long ms = elapsed_ms([&] { result = Tcp_Connect(net.silent_address().c_str(), 30704); });
    EXPECT_EQ(result, ERR_TIMEOUT_ONCONNECTION);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
}

// A result of 0 from Tcp_Connect is no proof of a listener: the refusal shows up at the first
// Tcp_Send, which closes the connection and leaves nothing to release.
TEST_F(TcpTest, RefusedPortConnectsAndTheFirstSendFails) {
    uint16_t port = karvel_test::free_tcp_port();
    ASSERT_EQ(Tcp_Connect("127.0.0.1", port), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    EXPECT_EQ(Tcp_Send("x", 1), ERR_SENDERR);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

// The any-address fails at the connect, and a listener on the host's own
// loopback hears nothing of it.
TEST_F(TcpTest, TheAnyAddressFailsAtTheConnect) {
    TcpListener listener("127.0.0.1");
    for (const char *any : {"0.0.0.0", "0"}) {
        EXPECT_EQ(Tcp_Connect(any, listener.port()), ERR_CONNECT) << any;
        EXPECT_EQ(SessionState, STATE_READY);
    }
    EXPECT_FALSE(listener.accept().valid());
}

TEST_F(TcpTest, UnresolvableNameCreatesNothing) {
    int before = open_handle_count();
    // Names under .invalid are reserved and never resolve. The equal handle count shows that the
    // failed lookup left no socket behind.
    EXPECT_EQ(Tcp_Connect("no-such-unit.invalid", 30704), ERR_GETHOSTBYNAME);
    EXPECT_EQ(open_handle_count(), before);
}

// A name goes through the system's lookup (bounded by the time-out) and
// connects to its address.
TEST_F(TcpTest, NameOfTheHostsFileConnects) {
    TcpListener listener("127.0.0.1");
    ASSERT_EQ(Tcp_Connect("localhost", listener.port()), 0);
    EXPECT_TRUE(listener.accept().valid());
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, OnlyTheLowSixteenBitsOfThePortCount) {
    TcpListener listener("127.0.0.1", 30704);
    // The next connect relies on this exact port, so the test stops here if the listener got
    // another.
    ASSERT_EQ(listener.port(), 30704);
    // 65536 + 30704 is 96240, whose low sixteen bits are 30704 again, the listener's port.
    ASSERT_EQ(Tcp_Connect("127.0.0.1", 65536 + 30704), 0);
    EXPECT_TRUE(listener.accept().valid());
    EXPECT_EQ(Tcp_Send("x", 1), 0);
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, SendAndReceiveNeedAConnection) {
    char buffer[4];
    int length = 4;
    EXPECT_EQ(Tcp_Send("x", 1), ERR_ILLEGALSTATE_ONWRITE);
    EXPECT_EQ(Tcp_Receive(buffer, &length), ERR_ILLEGALSTATE_ONREAD);
    // A refused receive leaves the caller's length as it was.
    EXPECT_EQ(length, 4);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

TEST_F(TcpTest, ReceiveTimesOutAndClosesTheConnection) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    TcpConnection peer = listener.accept();
    char buffer[8];
    int length = 8;
    int result = 0;
    // The peer stays connected and silent, so the wait runs its full time.
    long long ms = elapsed_ms([&] { result = Tcp_Receive(buffer, &length); });
    EXPECT_EQ(result, ERR_TIMEOUT_ONREAD);
    EXPECT_EQ(length, 8);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
    EXPECT_EQ(SessionState, STATE_READY);
    // A read time-out ends the connection, unlike the UDP one: the peer sees it close, and the
    // release that follows is refused.
    EXPECT_TRUE(peer.peer_closed());
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

TEST_F(TcpTest, ReceiveTakesWhatFitsAndTheRestWithoutWaiting) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    TcpConnection peer = listener.accept();
    ASSERT_TRUE(peer.send(std::string(30, 'a')));
    char buffer[64];
    // The first read waits for the data to arrive in full.
    for (int got = 0; got < 10;) {
        // Asking only for what is missing from ten leaves exactly 20 of the 30 bytes for the read
        // below.
        int length = 10 - got;
        ASSERT_EQ(Tcp_Receive(buffer + got, &length), 0);
        // A successful read of zero bytes would never advance the loop, so it fails the test
        // instead.
        ASSERT_GT(length, 0);
        got += length;
    }
    int length = 64;
    // 64 bytes are asked for and 20 are there: the call returns those at once and does not wait to
    // fill the buffer.
    long long ms = elapsed_ms([&] { ASSERT_EQ(Tcp_Receive(buffer, &length), 0); });
    EXPECT_EQ(length, 20);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, PeerThatClosedWithoutSendingIsAnUnexpectedEvent) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    // The peer closes without sending a byte. Tcp_Receive reports that as an error, not as a
    // success of length 0, and keeps the caller's length.
    listener.accept().close();
    char buffer[8];
    int length = 8;
    EXPECT_EQ(Tcp_Receive(buffer, &length), ERR_UNEXPECTEDEVENT_ONREAD);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(SessionState, STATE_READY);
}

// A plain TEST, since TransportTest would open the library. It relies on earlier tests in the
// process having closed it.
TEST(TcpClosed, ConnectNeedsAnOpenLibrary) {
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(Tcp_Connect("127.0.0.1", 30704), ERR_ILLEGALSTATE_ONCONNECTION);
}
