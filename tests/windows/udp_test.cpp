// The UDP exchange on the Winsock layer: a loopback peer that answers the
// library's datagram, and a datagram to the test network's broadcast
// address. The peers stay on 127.0.0.1: under wine a datagram socket
// bound to another loopback address still sends from 127.0.0.1.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/udp.h"
#include "transport_fixture.h"

using karvel_win::elapsed_ms;
using karvel_win::UdpPeer;

// Clears sender before each test, so that comparing it as a string is defined even if a receive
// writes nothing there. The base SetUp must still be called, since it opens the library.
class WinUdpTest : public WinTransportTest {
protected:
    char buffer[100];
    char sender[20];
    void SetUp() override {
        WinTransportTest::SetUp();
        memset(sender, 0, sizeof sender);
    }
};

TEST_F(WinUdpTest, DatagramOfTheExpectedLengthWithItsSender) {
    UdpPeer peer;
    // The length is passed because the data starts with zero bytes, which would end a C string at
    // once; the std::string compared below carries its 4 for the same reason.
    ASSERT_EQ(Udp_Send("127.0.0.1", peer.port(), "\x00\x00\x00\xF6", 4), 0);
    EXPECT_EQ(SessionState, STATE_DATAGRAM);
    EXPECT_EQ(peer.receive(), std::string("\x00\x00\x00\xF6", 4));
    peer.reply(std::string(30, 'r'));
    ASSERT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0);
    EXPECT_EQ(std::string(buffer, 30), std::string(30, 'r'));
    EXPECT_STREQ(sender, "127.0.0.1");
    EXPECT_EQ(Udp_Release(), 0);
}

TEST_F(WinUdpTest, TwoDatagramsComeFromTwoReceivesTheSecondWithoutWaiting) {
    UdpPeer peer;
    ASSERT_EQ(Udp_Send("127.0.0.1", peer.port(), "q", 1), 0);
    peer.receive();
    peer.reply(std::string(30, '1'));
    // Both replies are sent before the first receive, so the second receive should find its
    // datagram queued and return well within the 5 s wait.
    peer.reply(std::string(30, '2'));
    ASSERT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0);
    EXPECT_EQ(buffer[0], '1');
    long long ms = elapsed_ms([&] { ASSERT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0); });
    EXPECT_EQ(buffer[0], '2');
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Udp_Release(), 0);
}

// The time-out leaves STATE_DATAGRAM, whereas a TCP time-out closes its connection. The caller may
// receive again and still has to call Udp_Release.
TEST_F(WinUdpTest, TimeOutKeepsTheSocketForTheNextWait) {
    UdpPeer peer;
    ASSERT_EQ(Udp_Send("127.0.0.1", peer.port(), "q", 1), 0);
    peer.receive();
    int result = 0;
    long long ms = elapsed_ms([&] { result = Udp_Receive(buffer, sizeof buffer, 30, sender); });
    EXPECT_EQ(result, ERR_UDP_TIMEOUT_ONREAD);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
    EXPECT_EQ(SessionState, STATE_DATAGRAM);
    // The same socket still receives what comes to its port.
    peer.reply(std::string(30, 'z'));
    EXPECT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0);
    EXPECT_EQ(Udp_Release(), 0);
}

// The peer replies with size bytes, Udp_Receive is told it has room for capacity, and result is
// the error it should return. The expected length is 30 in each case.
struct BadDatagram {
    const char *name;
    size_t size;
    int capacity;
    int result;
};

// GoogleTest prints the parameter with this, so a failure names its case.
std::ostream &operator<<(std::ostream &out, const BadDatagram &c) { return out << c.name; }

class WinUdpBadDatagramTest : public WinUdpTest, public testing::WithParamInterface<BadDatagram> {};

TEST_P(WinUdpBadDatagramTest, ClosesTheSocketAndKeepsTheSender) {
    const BadDatagram &c = GetParam();
    UdpPeer peer;
    ASSERT_EQ(Udp_Send("127.0.0.1", peer.port(), "q", 1), 0);
    peer.receive();
    peer.reply(std::string(c.size, 'x'));
    // The sender is filled in although the receive fails. The failure also closes the socket, so
    // Udp_Release is then refused.
    EXPECT_EQ(Udp_Receive(buffer, c.capacity, 30, sender), c.result);
    EXPECT_STREQ(sender, "127.0.0.1");
    EXPECT_EQ(SessionState, STATE_READY);
    EXPECT_EQ(Udp_Release(), ERR_UDP_ILLEGALSTATE_ONEND);
}

// A reply of 30 has the expected length but exceeds a capacity of 10, which gives ERR_UDP_RECV, as
// an empty reply does. Replies of 20 and 31 fit into 100 but miss the expected 30, so they give
// the length error.
INSTANTIATE_TEST_SUITE_P(Cases, WinUdpBadDatagramTest,
                         testing::Values(BadDatagram{"LongerThanCapacity", 30, 10, ERR_UDP_RECV},
                                         BadDatagram{"Empty", 0, 100, ERR_UDP_RECV},
                                         BadDatagram{"ShorterThanExpected", 20, 100, ERR_UDP_ILLEGAL_RECV_DATA_BYTE},
                                         BadDatagram{"LongerThanExpected", 31, 100, ERR_UDP_ILLEGAL_RECV_DATA_BYTE}),
                         [](const testing::TestParamInfo<BadDatagram> &info) { return std::string(info.param.name); });

TEST_F(WinUdpTest, BroadcastDatagramLeavesOnTheTestNetwork) {
    const std::string &broadcast = karvel_win::setting().broadcast;
    ASSERT_FALSE(broadcast.empty()) << "the driver gives --broadcast";
    // Only the result of the send is checked; the test does not read the datagram back.
    EXPECT_EQ(Udp_Send(broadcast.c_str(), 30718, "\x00\x00\x00\xF6", 4), 0);
    EXPECT_EQ(Udp_Release(), 0);
}

TEST_F(WinUdpTest, UnresolvableNameCreatesNothing) {
    EXPECT_EQ(Udp_Send("no-such-unit.invalid", 30718, "q", 1), ERR_GETHOSTBYNAME);
}
