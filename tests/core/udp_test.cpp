// The UDP exchange against real sockets, on each platform's layer: a
// loopback peer that answers the library's datagram from an address of its
// own, and a datagram to the test network's broadcast address.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/tcp.h"
#include "core/udp.h"
#include "transport_fixture.h"

using karvel_test::udp_peer_address;
using karvel_test::UdpPeer;

// An exchange runs in a fixed order: Udp_Send creates the socket and moves the library from
// STATE_READY to STATE_DATAGRAM, one or more Udp_Receive calls read from it, and Udp_Release
// closes it. A good datagram or a time-out keeps the socket, while a datagram of the wrong size
// closes it and returns to STATE_READY. The peer object plays the other end, and the inherited
// checks catch a socket that a test forgets.
class UdpTest : public TransportTest {
protected:
    char buffer[100];
    char sender[20];
    // The base must run first, as it opens the library and counts the handles. The cleared sender
    // means that an address found there later was written during this test.
    void SetUp() override {
        TransportTest::SetUp();
        memset(sender, 0, sizeof sender);
    }
};

TEST_F(UdpTest, DatagramOfTheExpectedLengthWithItsSender) {
    UdpPeer peer(udp_peer_address());
    // The payload begins with zero bytes, so its length is given explicitly here and in the
    // comparison below; as a C string it would be empty.
    ASSERT_EQ(Udp_Send(udp_peer_address(), peer.port(), "\x00\x00\x00\xF6", 4), 0);
    EXPECT_EQ(SessionState, STATE_DATAGRAM);
    EXPECT_EQ(DatagramPort, peer.port());
    EXPECT_EQ(peer.receive(), std::string("\x00\x00\x00\xF6", 4));
    peer.reply(std::string(30, 'r'));
    // Capacity and expected length are separate arguments: the buffer could take 100 bytes, but
    // only a datagram of exactly 30 is accepted.
    ASSERT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0);
    EXPECT_EQ(std::string(buffer, 30), std::string(30, 'r'));
    EXPECT_STREQ(sender, udp_peer_address());
    EXPECT_EQ(SessionState, STATE_DATAGRAM);
    EXPECT_TRUE(peer.nothing_more()) << "the library sent one datagram";
    EXPECT_EQ(Udp_Release(), 0);
}

// Both replies would fit into the buffer together, yet each receive returns one datagram. The
// second is already queued, hence the short limit on its time.
TEST_F(UdpTest, TwoDatagramsComeFromTwoReceivesTheSecondWithoutWaiting) {
    UdpPeer peer;
    ASSERT_EQ(Udp_Send("127.0.0.1", peer.port(), "q", 1), 0);
    EXPECT_EQ(peer.receive(), "q");
    peer.reply(std::string(30, '1'));
    peer.reply(std::string(30, '2'));
    ASSERT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0);
    EXPECT_EQ(buffer[0], '1');
    long long ms = elapsed_ms([&] { ASSERT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0); });
    EXPECT_EQ(buffer[0], '2');
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Udp_Release(), 0);
}

TEST_F(UdpTest, TimeOutKeepsTheSocketForTheNextWait) {
    UdpPeer peer;
    ASSERT_EQ(Udp_Send("127.0.0.1", peer.port(), "q", 1), 0);
    EXPECT_EQ(peer.receive(), "q");
    int result = 0;
    long long ms = elapsed_ms([&] { result = Udp_Receive(buffer, sizeof buffer, 30, sender); });
    EXPECT_EQ(result, ERR_UDP_TIMEOUT_ONREAD);
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 7000);
    // After a time-out the caller may receive again or must release; the socket stays open until
    // then.
    EXPECT_EQ(SessionState, STATE_DATAGRAM);
    // The same socket still receives what comes to its port.
    peer.reply(std::string(30, 'z'));
    EXPECT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), 0);
    EXPECT_EQ(Udp_Release(), 0);
}

struct BadDatagram {
    // The name becomes part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    size_t size;
    // This is passed on as the size of the fixture's 100-byte buffer, so it must not exceed 100.
    int capacity;
    int result;
};

std::ostream &operator<<(std::ostream &out, const BadDatagram &c) { return out << c.name; }

class UdpBadDatagramTest : public UdpTest, public testing::WithParamInterface<BadDatagram> {};

TEST_P(UdpBadDatagramTest, ClosesTheSocketAndKeepsTheSender) {
    const BadDatagram &c = GetParam();
    UdpPeer peer(udp_peer_address());
    ASSERT_EQ(Udp_Send(udp_peer_address(), peer.port(), "q", 1), 0);
    EXPECT_EQ(peer.receive(), "q");
    peer.reply(std::string(c.size, 'x'));
    EXPECT_EQ(Udp_Receive(buffer, c.capacity, 30, sender), c.result);
    // The sender is stored even when the datagram itself is refused.
    EXPECT_STREQ(sender, udp_peer_address());
    EXPECT_EQ(SessionState, STATE_READY);
    // The failed receive has already closed the socket, so there is nothing left to release.
    EXPECT_EQ(Udp_Release(), ERR_UDP_ILLEGALSTATE_ONEND);
}

// 20 and 31 bytes fit the buffer but are not the expected 30, which is a length error. 101 bytes
// into 100, and 30 into 10, do not fit, which is a receive error even where the length is the
// expected one. An empty datagram also counts as a receive error.
INSTANTIATE_TEST_SUITE_P(Datagrams, UdpBadDatagramTest,
                         testing::Values(BadDatagram{"short", 20, 100, ERR_UDP_ILLEGAL_RECV_DATA_BYTE},
                                         BadDatagram{"long", 31, 100, ERR_UDP_ILLEGAL_RECV_DATA_BYTE},
                                         BadDatagram{"too_long", 101, 100, ERR_UDP_RECV},
                                         BadDatagram{"expected_but_over_capacity", 30, 10, ERR_UDP_RECV},
                                         BadDatagram{"empty", 0, 100, ERR_UDP_RECV}),
                         [](const testing::TestParamInfo<BadDatagram> &info) { return std::string(info.param.name); });

TEST_F(UdpTest, SendOnlyFromTheReadyState) {
    karvel_test::TcpListener tcp;
    // A marker value: a send refused for its state must leave the stored port alone, so 30718 must
    // not appear here.
    DatagramPort = 1234;
    ASSERT_EQ(Tcp_Connect("127.0.0.1", tcp.port()), 0);
    EXPECT_EQ(Udp_Send("127.0.0.1", 30718, "q", 1), ERR_UDP_ILLEGALSTATE_ONSEND);
    EXPECT_EQ(DatagramPort, 1234);
    EXPECT_EQ(Tcp_Release(), 0);
    UdpPeer peer;
    ASSERT_EQ(Udp_Send("127.0.0.1", peer.port(), "q", 1), 0);
    // An open datagram socket blocks a further send just as a TCP connection does; each send needs
    // its release first.
    EXPECT_EQ(Udp_Send("127.0.0.1", peer.port(), "q", 1), ERR_UDP_ILLEGALSTATE_ONSEND);
    EXPECT_EQ(Udp_Release(), 0);
}

TEST_F(UdpTest, BroadcastDatagramLeavesOnTheTestNetwork) {
    karvel_test::TestNetwork net;
    ASSERT_FALSE(net.broadcast().empty()) << net.error();
    // Sockets refuse a broadcast address unless SO_BROADCAST is set, so a result of 0 depends on
    // that option too. Nobody has to answer.
    EXPECT_EQ(Udp_Send(net.broadcast().c_str(), 30718, "\x00\x00\x00\xF6", 4), 0);
    EXPECT_EQ(Udp_Release(), 0);
}

TEST_F(UdpTest, UnresolvableNameStoresThePortAndCreatesNothing) {
    int before = open_handle_count();
    EXPECT_EQ(Udp_Send("no-such-unit.invalid", 4321, "q", 1), ERR_GETHOSTBYNAME);
    // The port is stored before the name is looked up, so it changes even though the send fails. A
    // send in the wrong state fails earlier and stores nothing.
    EXPECT_EQ(DatagramPort, 4321);
    EXPECT_EQ(open_handle_count(), before);
}

TEST_F(UdpTest, ReceiveAndReleaseNeedTheSocket) {
    EXPECT_EQ(Udp_Receive(buffer, sizeof buffer, 30, sender), ERR_UDP_ILLEGALSTATE_ONRECEIVE);
    EXPECT_EQ(Udp_Release(), ERR_UDP_ILLEGALSTATE_ONEND);
}
