// The pin-control port through raw sockets: one reply per record, the
// model behind it, every fault, and a unit inside a test network.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>

#include "fd_count.h"
#include "raw_client.h"
#include "sequences.h"
#include "testnet.h"
#include "unit.h"

using namespace karvel_sim;

namespace {

class PinPort : public testing::Test {
protected:
    void SetUp() override {
        fds_ = open_descriptor_count();
        UnitConfig c;
        c.ip = "127.0.0.1";
        c.photocouplers = 3;
        c.inputs = 0x05;
        unit_.reset(new Unit(c));
        std::string error;
        ASSERT_TRUE(unit_->start(&error)) << error;
    }
    void TearDown() override {
        unit_.reset();
        EXPECT_EQ(open_descriptor_count(), fds_);
    }
    // One exchange as the library makes it; the replies that came.
    std::vector<uint8_t> exchange(const std::vector<uint8_t> &records, size_t want, bool *ended = nullptr,
                                  int quiet_ms = 3000) {
        RawClient c("127.0.0.1", PIN_PORT);
        EXPECT_TRUE(c.ok());
        EXPECT_TRUE(c.send_bytes(records));
        std::vector<uint8_t> got = c.read_until(want, quiet_ms, ended);
        c.finish();
        EXPECT_TRUE(unit_->wait_pin_connections(++connections_));
        return got;
    }
    std::unique_ptr<Unit> unit_;
    int fds_ = 0, connections_ = 0;
};

TEST_F(PinPort, TheFourSequences) {
    std::vector<uint8_t> out = output_sequence(0x55, true);
    EXPECT_EQ(exchange(out, 85).size(), 85u);
    PinConnection c = unit_->last_pin_connection();
    EXPECT_EQ(c.received, out);
    EXPECT_EQ(c.states(), (std::vector<int>{3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0}));
    EXPECT_EQ(unit_->outputs(), 0x55);

    std::vector<uint8_t> replies = exchange(scan_sequence(0, false), 100);
    ASSERT_EQ(replies.size(), 100u);
    EXPECT_EQ(scan_data(replies), (0x55 & ~7) | 0x05); // relays 4-7 latched, photocouplers 1-3 inputs
    EXPECT_EQ(scan_status(replies), 7);
    EXPECT_EQ(unit_->outputs(), 0x55);

    replies = exchange(scan_sequence(0x2A, true), 100);
    EXPECT_EQ(scan_data(replies), (0x55 & ~7) | 0x05);
    EXPECT_EQ(unit_->outputs(), 0x2A);
    c = unit_->last_pin_connection();
    EXPECT_EQ(c.outputs_before, 0x55);
    EXPECT_EQ(c.outputs_after, 0x2A);
    EXPECT_EQ(c.reported_nibble, 12);
}

// A connection that stays open while the next one is served reports its
// own records, not what the next one did to the model.
TEST_F(PinPort, EachConnectionReportsItsOwnRecords) {
    RawClient first("127.0.0.1", PIN_PORT);
    ASSERT_TRUE(first.send_bytes(output_sequence(0x11, true)));
    EXPECT_EQ(first.read_until(85).size(), 85u);
    EXPECT_EQ(exchange(output_sequence(0x22, true), 85).size(), 85u);
    first.finish();
    ASSERT_TRUE(unit_->wait_pin_connections(++connections_));
    std::vector<PinConnection> c = unit_->pin_connections();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].outputs_after, 0x22);
    EXPECT_EQ(c[1].outputs_before, 0x00);
    EXPECT_EQ(c[1].outputs_after, 0x11);
    EXPECT_EQ(c[1].latches, 1);
}

TEST_F(PinPort, SegmentsSurplusAndDelay) {
    unit_->set_pin_fault(PinFault::Segments({40, 45}), Scope::next);
    RawClient c("127.0.0.1", PIN_PORT);
    ASSERT_TRUE(c.send_bytes(output_sequence(1, true)));
    EXPECT_EQ(c.read_once(3000).size(), 40u);
    EXPECT_EQ(c.read_once(3000).size(), 45u);
    c.finish();
    ++connections_;
    EXPECT_EQ(exchange(output_sequence(1, true), 85).size(), 85u); // next only

    unit_->set_pin_fault(PinFault::Surplus(5));
    EXPECT_EQ(exchange(output_sequence(1, true), 90).size(), 90u);
    unit_->set_pin_fault(PinFault::Surplus(1000));
    EXPECT_EQ(exchange(output_sequence(1, true), 1085).size(), 1085u);
    // A next-only fault goes first; then the one for every connection again.
    unit_->set_pin_fault(PinFault::CloseAfter(40), Scope::next);
    EXPECT_EQ(exchange(output_sequence(1, true), 85).size(), 40u);
    EXPECT_EQ(exchange(output_sequence(1, true), 1085).size(), 1085u);
    unit_->clear_pin_fault();
    EXPECT_EQ(exchange(output_sequence(1, true), 85).size(), 85u);

    unit_->set_pin_fault(PinFault::Delay(500), Scope::next);
    RawClient d("127.0.0.1", PIN_PORT);
    ASSERT_TRUE(d.send_bytes(output_sequence(1, true)));
    EXPECT_TRUE(d.read_once(100).empty()); // not yet
    EXPECT_EQ(d.read_until(85).size(), 85u);
}

// The threads of this process now.
int thread_count() {
    int count = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') count++;
        closedir(dir);
    }
    return count;
}

// Delayed replies wait in the unit's server loop, not on a thread per
// connection, so that thousands of delayed units fit in one process; each
// still comes after its delay, the same bytes as without it.
TEST_F(PinPort, DelayedConnectionsTakeNoThreadEach) {
    exchange(scan_sequence(0, false), 100); // the lines as the one before leaves them
    const std::vector<uint8_t> undelayed = exchange(scan_sequence(0, false), 100);
    unit_->set_pin_fault(PinFault::Delay(300));
    const int threads = thread_count();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int k = 0; k < 8; k++) {
        clients.emplace_back(new RawClient("127.0.0.1", PIN_PORT));
        ASSERT_TRUE(clients.back()->send_bytes(scan_sequence(0, false)));
    }
    ASSERT_TRUE(unit_->wait_pin_accepts(connections_ + 8));
    EXPECT_EQ(thread_count(), threads);
    for (auto &c : clients) {
        EXPECT_EQ(c->read_until(100), undelayed);
        c->finish();
    }
    connections_ += 8;
    EXPECT_TRUE(unit_->wait_pin_connections(connections_));
    EXPECT_EQ(unit_->last_pin_connection().sent, undelayed);
}

TEST_F(PinPort, StallCloseAndSilence) {
    bool ended = false;
    unit_->set_pin_fault(PinFault::CloseAfter(40), Scope::next);
    EXPECT_EQ(exchange(output_sequence(1, true), 85, &ended).size(), 40u);
    EXPECT_TRUE(ended);

    unit_->set_pin_fault(PinFault::StallAfter(40), Scope::next);
    RawClient c("127.0.0.1", PIN_PORT);
    ASSERT_TRUE(c.send_bytes(output_sequence(1, true)));
    EXPECT_EQ(c.read_until(85, 300, &ended).size(), 40u);
    EXPECT_FALSE(ended); // still open, just quiet
    c.finish();
    ++connections_;

    unit_->set_pin_fault(PinFault::Silent(), Scope::next);
    EXPECT_EQ(exchange(output_sequence(1, true), 85, &ended, 300).size(), 0u);
    EXPECT_EQ(unit_->last_pin_connection().received.size(), 153u);
}

TEST_F(PinPort, NoListener) {
    unit_->set_pin_fault(PinFault::NoListener());
    EXPECT_EQ(unit_->pin_port(), PIN_PORT); // still its port, though closed
    RawClient refused("127.0.0.1", PIN_PORT);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, ECONNREFUSED);
    unit_->clear_pin_fault();
    EXPECT_EQ(exchange(output_sequence(3, true), 85).size(), 85u);
}

// A port chosen freely stays the unit's port when a fault closes and
// reopens the listener.
TEST(PinPortAny, AFreePortStaysWhenTheListenerReopens) {
    UnitConfig config;
    config.pin_port = 0;
    Unit unit(config);
    ASSERT_TRUE(unit.start());
    int port = unit.pin_port();
    ASSERT_GT(port, 0);
    unit.set_pin_fault(PinFault::NoListener());
    unit.clear_pin_fault();
    EXPECT_EQ(unit.pin_port(), port);
    RawClient c("127.0.0.1", port);
    EXPECT_TRUE(c.ok());
}

TEST_F(PinPort, PartialRecordsAndSplitSends) {
    std::vector<uint8_t> seq = scan_sequence(0, false);
    RawClient c("127.0.0.1", PIN_PORT);
    ASSERT_TRUE(c.send_bytes(std::vector<uint8_t>(seq.begin(), seq.begin() + 13)));
    EXPECT_EQ(c.read_until(5).size(), 5u);
    ASSERT_TRUE(c.send_bytes(std::vector<uint8_t>(seq.begin() + 13, seq.end())));
    std::vector<uint8_t> rest = c.read_until(95);
    EXPECT_EQ(rest.size(), 95u);
    ASSERT_TRUE(c.send_bytes({27, 3, 0}));
    c.finish();
    ASSERT_TRUE(unit_->wait_pin_connections(1));
    EXPECT_EQ(unit_->last_pin_connection().received.size(), 183u);
    EXPECT_EQ(unit_->last_pin_connection().sent.size(), 100u);
}

TEST_F(PinPort, StopsWithConnectionsOpen) {
    unit_->set_pin_fault(PinFault::Silent());
    RawClient pin("127.0.0.1", PIN_PORT), setup("127.0.0.1", SETUP_PORT);
    ASSERT_TRUE(pin.send_bytes(output_sequence(1, true)));
    EXPECT_FALSE(setup.read_once(3000).empty()); // the prompt: the dialogue runs
    unit_.reset();
    bool ended = false;
    pin.read_once(3000, &ended);
    EXPECT_TRUE(ended);
    setup.read_once(3000, &ended);
    EXPECT_TRUE(ended);
}

TEST(PinPortNet, ServesInsideTheUnitNamespaceOnly) {
    TestNet net;
    int n = net.add_network("192.168.1.1/24");
    ASSERT_GE(n, 0) << net.last_error();
    std::string ns = net.add_unit(n, "192.168.1.10", "00:20:4A:E0:57:57");
    ASSERT_FALSE(ns.empty()) << net.last_error();
    Unit unit("192.168.1.10", "00-20-4A-E0-57-57", ns);
    std::string error;
    ASSERT_TRUE(unit.start(&error)) << error;
    RawClient c("192.168.1.10", PIN_PORT);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send_bytes(output_sequence(0x7F, true)));
    EXPECT_EQ(c.read_until(85).size(), 85u);
    c.finish();
    ASSERT_TRUE(unit.wait_pin_connections(1));
    EXPECT_EQ(unit.outputs(), 0x7F);
    EXPECT_EQ(unit.last_pin_connection().peer.rfind("192.168.1.1:", 0), 0u);
    RawClient local("127.0.0.1", PIN_PORT); // nothing in the test's own namespace
    EXPECT_FALSE(local.ok());

    Unit clash("192.168.1.10", "00-20-4A-E0-57-57", ns);
    EXPECT_FALSE(clash.start(&error));
    EXPECT_NE(error.find("30704"), std::string::npos) << error;
    Unit nowhere("10.9.9.9", "00-20-4A-E0-57-57", ns);
    EXPECT_FALSE(nowhere.start(&error));
}

} // namespace
