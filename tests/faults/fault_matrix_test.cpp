// The fault matrix against the library, natively: each row in a test
// network of its own with two simulated units (fault_setup.h).
#include <gtest/gtest.h>

#include <memory>

#include "core/state.h"
#include "fault_rows.h"
#include "fault_setup.h"
#include "fd_count.h"
#include "testnet.h"
#include "unit.h"

namespace karvel_faults {
namespace {

const char *const NETWORK = "192.168.77.1/24";
const Target TARGET = {"192.168.77.10", "00-20-4A-E0-57-57", "00-20-4A-E0-57-58",
                       "192.168.77.20", "192.168.77.99",     "00-20-4A-00-00-99"};
const char *const UNIT_B_IP = "192.168.77.11";

class FaultMatrix : public testing::TestWithParam<FaultRow> {
protected:
    void SetUp() override {
        descriptors_ = open_descriptor_count();
        int n = net_.add_network(NETWORK);
        ASSERT_GE(n, 0) << net_.last_error();
        karvel_sim::UnitConfig a, b;
        a.ip = TARGET.unit_ip;
        a.mac = TARGET.unit_mac;
        b.ip = UNIT_B_IP;
        b.mac = TARGET.assign_mac;
        std::string error;
        a_ = karvel_sim::start_unit(net_, n, a, &error);
        ASSERT_TRUE(a_) << error;
        b_ = karvel_sim::start_unit(net_, n, b, &error);
        ASSERT_TRUE(b_) << error;
        ASSERT_TRUE(net_.add_silent_address(n, TARGET.silent_ip)) << net_.last_error();
        // The entry that the assignment's "arp -s" makes, there from the
        // start, so that the probe's first packets already reach unit B.
        ASSERT_EQ(karvel_sim::run_command({"ip", "neigh", "replace", TARGET.new_ip, "lladdr", "00:20:4a:e0:57:58",
                                           "dev", net_.bridge_name(n), "nud", "permanent"}),
                  0);
        units_ = {a_.get(), b_.get()};
        clear_faults(units_);
        ASSERT_EQ(Dv_Open(), 0);
    }

    void TearDown() override {
        Dv_Close();
        a_.reset(); // the units' own sockets live in this process too
        b_.reset();
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "a socket was left open";
    }

    karvel_sim::TestNet net_;
    std::unique_ptr<karvel_sim::Unit> a_, b_;
    Units units_;
    int descriptors_ = 0;
};

TEST_P(FaultMatrix, CodeOutputsTimeAndReadyAgain) {
    const FaultRow &row = GetParam();
    set_fault(row, units_);
    run_row(row, TARGET);
    EXPECT_EQ(SessionState, STATE_READY);
    clear_faults(units_);
    expect_ready_again(TARGET);
    EXPECT_EQ(SessionState, STATE_READY);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(fault_rows()), row_name);

} // namespace
} // namespace karvel_faults
