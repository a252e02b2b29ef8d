// The TCP connection against real sockets: loopback peers, a port with no
// listener and a test-network address where nothing answers.
#include <gtest/gtest.h>

#include <string>

#include "core/tcp.h"
#include "peers.h"
#include "testnet.h"
#include "transport_fixture.h"

using karvel_test::TcpPeer;

namespace {


// A port on loopback with no listener: bind one, note it, close it.
uint16_t free_port() {
    TcpPeer peer([](int) {});
    return peer.port();
}

} // namespace

class TcpTest : public TransportTest {};

TEST_F(TcpTest, SendAndReceiveOverAConnection) {
    TcpPeer peer([](int fd) {
        std::string got = karvel_test::read_bytes(fd, 5);
        karvel_test::send_all(fd, "echo:" + got);
        karvel_test::wait_for_close(fd);
    });
    ASSERT_EQ(Tcp_Connect("127.0.0.1", peer.port()), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    ASSERT_EQ(Tcp_Send("hello", 5), 0);
    char buffer[64];
    std::string got;
    while (got.size() < 10) {
        int length = sizeof buffer;
        ASSERT_EQ(Tcp_Receive(buffer, &length), 0);
        got.append(buffer, length);
    }
    EXPECT_EQ(got, "echo:hello");
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, ConnectWhileOpenLeavesTheConnectionAlone) {
    TcpPeer peer([](int fd) {
        karvel_test::send_all(fd, "x");
        karvel_test::wait_for_close(fd);
    });
    ASSERT_EQ(Tcp_Connect("127.0.0.1", peer.port()), 0);
    EXPECT_EQ(Tcp_Connect("127.0.0.1", peer.port()), ERR_ILLEGALSTATE_ONCONNECTION);
    EXPECT_EQ(SessionState, STATE_STREAM);
    char byte;
    int length = 1;
    EXPECT_EQ(Tcp_Receive(&byte, &length), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, SilentAddressTimesOutAfterFiveSeconds) {
    karvel_sim::TestNet net;
    int n = net.add_network("192.168.1.1/24");
    ASSERT_GE(n, 0) << net.last_error();
    ASSERT_TRUE(net.add_silent_address(n, "192.168.1.99")) << net.last_error();
    int result = 0;
    long long ms = elapsed_ms([&] { result = Tcp_Connect("192.168.1.99", 30704); });
    EXPECT_EQ(result, ERR_TIMEOUT_ONCONNECTION);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
}

TEST_F(TcpTest, RefusedPortConnectsAndTheFirstSendFails) {
    uint16_t port = free_port();
    ASSERT_EQ(Tcp_Connect("127.0.0.1", port), 0);
    EXPECT_EQ(SessionState, STATE_STREAM);
    EXPECT_EQ(Tcp_Send("x", 1), ERR_SENDERR);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

TEST_F(TcpTest, UnresolvableNameCreatesNothing) {
    int before = open_descriptor_count();
    EXPECT_EQ(Tcp_Connect("no-such-unit.invalid", 30704), ERR_GETHOSTBYNAME);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(TcpTest, OnlyTheLowSixteenBitsOfThePortCount) {
    TcpPeer peer([](int fd) { karvel_test::wait_for_close(fd); }, "127.0.0.1", 30704);
    ASSERT_EQ(peer.port(), 30704);
    ASSERT_EQ(Tcp_Connect("127.0.0.1", 65536 + 30704), 0);
    EXPECT_EQ(Tcp_Send("x", 1), 0);
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, SendAndReceiveNeedAConnection) {
    char buffer[4];
    int length = 4;
    EXPECT_EQ(Tcp_Send("x", 1), ERR_ILLEGALSTATE_ONWRITE);
    EXPECT_EQ(Tcp_Receive(buffer, &length), ERR_ILLEGALSTATE_ONREAD);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

TEST_F(TcpTest, ReceiveTimesOutAndClosesTheConnection) {
    TcpPeer peer([](int fd) { karvel_test::wait_for_close(fd, 8000); });
    ASSERT_EQ(Tcp_Connect("127.0.0.1", peer.port()), 0);
    char buffer[8];
    int length = 8;
    int result = 0;
    long long ms = elapsed_ms([&] { result = Tcp_Receive(buffer, &length); });
    EXPECT_EQ(result, ERR_TIMEOUT_ONREAD);
    EXPECT_EQ(length, 8);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

TEST_F(TcpTest, ReceiveTakesWhatFitsAndTheRestWithoutWaiting) {
    TcpPeer peer([](int fd) {
        karvel_test::send_all(fd, std::string(30, 'a'));
        karvel_test::wait_for_close(fd);
    });
    ASSERT_EQ(Tcp_Connect("127.0.0.1", peer.port()), 0);
    char buffer[64];
    int length = 0;
    // The first read waits for the data to arrive in full.
    for (int got = 0; got < 10;) {
        length = 10 - got;
        ASSERT_EQ(Tcp_Receive(buffer + got, &length), 0);
        got += length;
    }
    length = 64;
    long long ms = elapsed_ms([&] { ASSERT_EQ(Tcp_Receive(buffer, &length), 0); });
    EXPECT_EQ(length, 20);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Tcp_Release(), 0);
}

TEST_F(TcpTest, PeerThatClosedWithoutSendingIsAnUnexpectedEvent) {
    TcpPeer peer([](int) {});
    ASSERT_EQ(Tcp_Connect("127.0.0.1", peer.port()), 0);
    char buffer[8];
    int length = 8;
    EXPECT_EQ(Tcp_Receive(buffer, &length), ERR_UNEXPECTEDEVENT_ONREAD);
    EXPECT_EQ(SessionState, STATE_READY);
}

TEST_F(TcpTest, ReleaseTwice) {
    TcpPeer peer([](int fd) { karvel_test::wait_for_close(fd); });
    ASSERT_EQ(Tcp_Connect("127.0.0.1", peer.port()), 0);
    EXPECT_EQ(Tcp_Release(), 0);
    EXPECT_EQ(Tcp_Release(), ERR_ILLEGALSTATE_ONRELSEASE);
}

TEST(TcpClosed, ConnectNeedsAnOpenLibrary) {
    EXPECT_EQ(SessionState, STATE_CLOSED);
    EXPECT_EQ(Tcp_Connect("127.0.0.1", 30704), ERR_ILLEGALSTATE_ONCONNECTION);
}
