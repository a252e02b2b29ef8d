// The TCP connection on the Winsock layer: loopback peers, a port without
// listener, a name that does not resolve and a test-network address where
// nothing answers.
#include <gtest/gtest.h>

#include <string>

#include "core/tcp.h"
#include "transport_fixture.h"

using karvel_win::elapsed_ms;
using karvel_win::setting;
using karvel_win::TcpListener;

// The inherited TearDown expects STATE_READY, so a test must not end with its connection still
// open.
class WinTcpTest : public WinTransportTest {};

TEST_F(WinTcpTest, SendAndReceiveOverAConnection) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    SOCKET peer = listener.accept_one();
    ASSERT_NE(peer, INVALID_SOCKET);
    ASSERT_EQ(Tcp_Send("hello", 5), 0);
    char got[8] = {0};
    // MSG_WAITALL holds recv until all 5 bytes are in, as TCP may deliver them in pieces; the
    // zeroed sixth byte then ends the string.
    ASSERT_EQ(recv(peer, got, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(got, "hello");
    ASSERT_EQ(send(peer, "reply", 5, 0), 5);
    char buffer[16];
    // Goes in as the room in the buffer, 16, and comes back as the bytes received, 5.
    int length = sizeof buffer;
    ASSERT_EQ(Tcp_Receive(buffer, &length), 0);
    EXPECT_EQ(std::string(buffer, length), "reply");
    EXPECT_EQ(Tcp_Release(), 0);
    EXPECT_TRUE(karvel_win::peer_closed(peer));
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
    karvel_win::close_socket(peer);
}

TEST_F(WinTcpTest, SilentAddressTimesOutAfterFiveSeconds) {
    ASSERT_FALSE(setting().silent_ip.empty()) << "the driver gives --silent-ip";
    int result = 0;
    long long ms = elapsed_ms([&] { result = Tcp_Connect(setting().silent_ip.c_str(), 30704); });
    EXPECT_EQ(result, ERR_TIMEOUT_ONCONNECTION);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
}

// Tcp_Connect does not report the refusal: it returns 0 and sets STATE_STREAM. The first Tcp_Send
// fails and takes the state back to STATE_READY, so Tcp_Release has nothing left to release.
TEST_F(WinTcpTest, RefusedPortConnectsAndTheFirstSendFails) {
    unsigned short port = karvel_win::free_tcp_port();
    ASSERT_EQ(Tcp_Connect("127.0.0.1", port), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    EXPECT_EQ(Tcp_Send("x", 1), ERR_SENDERR);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

// The .invalid domain is reserved and does not resolve. The STATE_READY check in TearDown shows
// that no connection was left behind.
TEST_F(WinTcpTest, UnresolvableNameCreatesNothing) {
    EXPECT_EQ(Tcp_Connect("no-such-unit.invalid", 30704), ERR_GETHOSTBYNAME);
}

TEST_F(WinTcpTest, ReceiveTakesWhatFitsAndTheRestWithoutWaiting) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    SOCKET peer = listener.accept_one();
    ASSERT_EQ(send(peer, std::string(30, 'a').c_str(), 30, 0), 30);
    char buffer[64];
    int got = 0;
    // One receive may return fewer bytes than asked for, so the loop asks for the remainder until
    // exactly 10 of the 30 are taken.
    while (got < 10) {
        int length = 10 - got;
        ASSERT_EQ(Tcp_Receive(buffer + got, &length), 0);
        ASSERT_GT(length, 0);
        got += length;
    }
    int length = sizeof buffer;
    // With room for 64, this receive returns the 20 bytes left over at once instead of waiting for
    // more.
    long long ms = elapsed_ms([&] { ASSERT_EQ(Tcp_Receive(buffer, &length), 0); });
    EXPECT_EQ(length, 20);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Tcp_Release(), 0);
    karvel_win::close_socket(peer);
}

TEST_F(WinTcpTest, PeerThatClosedWithoutSendingIsAnUnexpectedEvent) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    karvel_win::close_socket(listener.accept_one());
    char buffer[8];
    int length = sizeof buffer;
    EXPECT_EQ(Tcp_Receive(buffer, &length), ERR_UNEXPECTEDEVENT_ONREAD);
    // The failed receive leaves length as it was passed in.
    EXPECT_EQ(length, 8);
    EXPECT_EQ(SessionState, STATE_READY);
}

// Unlike a UDP time-out, this one drops the connection: the peer reads end of stream without a
// Tcp_Release.
TEST_F(WinTcpTest, ReceiveTimesOutAndClosesTheConnection) {
    TcpListener listener;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", listener.port()), 0);
    SOCKET peer = listener.accept_one();
    char buffer[8];
    int length = sizeof buffer;
    int result = 0;
    long long ms = elapsed_ms([&] { result = Tcp_Receive(buffer, &length); });
    EXPECT_EQ(result, ERR_TIMEOUT_ONREAD);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_TRUE(karvel_win::peer_closed(peer));
    karvel_win::close_socket(peer);
}

TEST_F(WinTcpTest, OnlyTheLowSixteenBitsOfThePortCount) {
    TcpListener listener("127.0.0.1", 30704);
    ASSERT_EQ(listener.port(), 30704);
    // 65536 + 30704 is 96240, whose low sixteen bits are 30704, so the listener is reached.
    ASSERT_EQ(Tcp_Connect("127.0.0.1", 65536 + 30704), 0);
    SOCKET peer = listener.accept_one();
    EXPECT_NE(peer, INVALID_SOCKET);
    EXPECT_EQ(Tcp_Release(), 0);
    karvel_win::close_socket(peer);
}
