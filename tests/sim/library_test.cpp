// The simulator against the library itself, through the public header:
// a unit in a test network driven by the pin-control exports, found by
// its hardware address and moved to a new address.
#include <gtest/gtest.h>

#include <string.h>

#include "karvel.h"
#include "testnet.h"
#include "unit.h"

using namespace karvel_sim;

namespace {

class Library : public testing::Test {
protected:
    void SetUp() override {
        int n = net_.add_network("192.168.1.1/24");
        ASSERT_GE(n, 0) << net_.last_error();
        UnitConfig c;
        c.ip = "192.168.1.10";
        c.photocouplers = 3;
        c.inputs = 0x06;
        std::string error;
        unit_ = start_unit(net_, n, c, &error);
        ASSERT_TRUE(unit_) << error;
        ASSERT_EQ(Dv_Open(), 0);
    }
    void TearDown() override { Dv_Close(); }
    TestNet net_;
    std::unique_ptr<Unit> unit_;
};

TEST_F(Library, PinControlExports) {
    ASSERT_EQ(Dv_Output("192.168.1.10", 0x55), 0);
    ASSERT_TRUE(unit_->wait_pin_connections(1));
    EXPECT_EQ(unit_->outputs(), 0x55);
    // Seven pairs carry the bits, 3,0 for a one and 2,0 for a zero, and 3,1,0 closes the sequence:
    // 17 states for 17 records.
    EXPECT_EQ(unit_->last_pin_connection().states(),
              (std::vector<int>{3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2, 0, 3, 0, 3, 1, 0}));

    int data = -1, status = -1;
    ASSERT_EQ(Dv_Input("192.168.1.10", &data, &status), 0);
    EXPECT_EQ(data, 0x50 | 0x06); // relays 4-7 as latched, photocouplers 1-3 as the inputs
    EXPECT_EQ(status, 7);
    ASSERT_TRUE(unit_->wait_pin_connections(2));
    EXPECT_EQ(unit_->outputs(), 0x55);

    ASSERT_EQ(Dv_InOut("192.168.1.10", 0x2A, &data, &status), 0);
    // The reading is taken before 0x2A latches: 0x50 from the old 0x55 plus inputs 0x06. Read
    // after the latch it would be 0x2E.
    EXPECT_EQ(data, 0x56);
    ASSERT_TRUE(unit_->wait_pin_connections(3));
    EXPECT_EQ(unit_->outputs(), 0x2A);

    unsigned char buffer[112];
    short count = 0;
    // Nibble 14 reads as one photocoupler, so the last call here gets status 1 in place of 7.
    unit_->set_status_nibble(14);
    ASSERT_EQ(Gpio_InOuts("192.168.1.10", 0x7F, buffer, &count), 0);
    EXPECT_EQ(count, 85);
    ASSERT_TRUE(unit_->wait_pin_connections(4));
    EXPECT_EQ(memcmp(buffer, unit_->last_pin_connection().sent.data(), 85), 0);
    EXPECT_EQ(unit_->outputs(), 0x7F);
    ASSERT_EQ(Dv_Input("192.168.1.10", &data, &status), 0);
    EXPECT_EQ(status, 1);
}

TEST_F(Library, FaultsReachTheLibrary) {
    // 40 and 45 bytes make up the 85 of a full reply, so the library has to go on reading after a
    // short first part.
    unit_->set_pin_fault(PinFault::Segments({40, 45}), Scope::next);
    EXPECT_EQ(Dv_Output("192.168.1.10", 1), 0);
    unit_->set_pin_fault(PinFault::Surplus(5), Scope::next);
    EXPECT_EQ(Dv_Output("192.168.1.10", 1), ERR_UNEXPECTEDEVENT_ONREAD);
    unit_->set_pin_fault(PinFault::CloseAfter(40), Scope::next);
    unsigned char buffer[112];
    short count = 0;
    EXPECT_EQ(Gpio_InOuts("192.168.1.10", 1, buffer, &count), ERR_UNEXPECTEDEVENT_ONREAD);
    // The count tells how many bytes arrived even though the call failed.
    EXPECT_EQ(count, 40);
    EXPECT_EQ(Dv_Output("192.168.1.10", 2), 0);
}

TEST_F(Library, FoundByHardwareAddressAndMoved) {
    char ip[20];
    int length = sizeof ip;
    ASSERT_EQ(Dv_Get_IPAddress("00-20-4A-E0-57-57", ip, &length), 0);
    EXPECT_STREQ(ip, "192.168.1.10");

    ASSERT_EQ(Dv_Set_IPAddress("00-20-4A-E0-57-57", "192.168.1.20", 24), 0);
    ASSERT_TRUE(unit_->wait_setup_dialogues(1));
    SetupOutcome o = unit_->last_setup_outcome();
    ASSERT_EQ(o.result, SetupOutcome::applied) << o.reason;
    EXPECT_EQ(o.lines.size(), 8u);
    EXPECT_EQ(unit_->state().ip, "192.168.1.20");
    EXPECT_EQ(unit_->state().data_port, 10001);
    int data = 0, status = 0;
    EXPECT_EQ(Dv_InOut("192.168.1.20", 0x11, &data, &status), 0);
    EXPECT_EQ(status, 7);
    length = sizeof ip;
    ASSERT_EQ(Dv_Get_IPAddress("00-20-4A-E0-57-57", ip, &length), 0);
    EXPECT_STREQ(ip, "192.168.1.20");
}

} // namespace
