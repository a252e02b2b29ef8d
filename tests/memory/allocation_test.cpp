// The library allocates nothing of its own: once Dv_Open has returned, no
// pin-control or discovery call makes a heap allocation on the calling
// thread, neither by itself nor through the C library (a dotted address
// is converted without a name lookup). The program counts malloc and its
// kin (counted_malloc.h); the simulated unit's threads are not counted.
#include <gtest/gtest.h>

#include <netdb.h>
#include <stddef.h>
#include <string.h>

#include <memory>

#include "counted_malloc.h"
#include "karvel.h"
#include "testnet.h"
#include "unit.h"

namespace {

using counted_malloc::allocations_of;

const char *const UNIT_IP = "192.168.1.10";
const char *const UNIT_MAC = "00-20-4A-E0-57-57";

class Allocations : public testing::Test {
protected:
    void SetUp() override {
        int n = net_.add_network("192.168.1.1/24");
        ASSERT_GE(n, 0) << net_.last_error();
        karvel_sim::UnitConfig config;
        config.ip = UNIT_IP;
        config.mac = UNIT_MAC;
        std::string error;
        unit_ = karvel_sim::start_unit(net_, n, config, &error);
        ASSERT_TRUE(unit_) << error;
        ASSERT_EQ(Dv_Open(), 0);
    }
    void TearDown() override { Dv_Close(); }

    karvel_sim::TestNet net_;
    std::unique_ptr<karvel_sim::Unit> unit_;
};

// The count sees the program's own allocations and those that the C
// library makes inside its calls, as a name lookup does.
TEST_F(Allocations, CountingSeesAnAllocation) {
    void *volatile block = nullptr;
    EXPECT_EQ(allocations_of([&] { block = malloc(1); }), 1);
    free(block);
    int *volatile number = nullptr;
    EXPECT_GE(allocations_of([&] { number = new int(1); }), 1);
    delete number;
    addrinfo *answer = nullptr;
    EXPECT_GE(allocations_of([&] { getaddrinfo(UNIT_IP, nullptr, nullptr, &answer); }), 1);
    if (answer) freeaddrinfo(answer);
}

TEST_F(Allocations, NoneInPinControlOrDiscoveryAfterOpen) {
    int data = -1, status = -1, results[6];
    unsigned char raw[85];
    short count = 0;
    char ip[20];
    int length = sizeof ip;
    long made = allocations_of([&] {
        results[0] = Dv_Output(UNIT_IP, 0x55);
        results[1] = Dv_Input(UNIT_IP, &data, &status);
        results[2] = Dv_InOut(UNIT_IP, 0x2A, &data, &status);
        results[3] = Gpio_InOuts(UNIT_IP, 0x11, raw, &count);
        results[4] = Dv_Get_IPAddress(UNIT_MAC, ip, &length);
    });
    // A failure path too: a search that ends with an answer of the wrong
    // length.
    unit_->set_discovery_fault(karvel_sim::DiscoveryFault::Length(29));
    length = sizeof ip;
    made += allocations_of([&] { results[5] = Dv_Get_IPAddress(UNIT_MAC, ip, &length); });
    const int expected[6] = {0, 0, 0, 0, 0, ERR_UDP_ILLEGAL_RECV_DATA_BYTE};
    for (int i = 0; i < 6; i++) EXPECT_EQ(results[i], expected[i]) << "call " << i;
    EXPECT_EQ(made, 0) << "heap allocations after Dv_Open";
}

} // namespace
