// Opens the library for transport tests (without the interface list) and
// checks afterwards that the test left the library ready and no
// descriptor open.
#ifndef KARVEL_TESTS_TRANSPORT_FIXTURE_H
#define KARVEL_TESTS_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>

#include "core/state.h"
#include "fd_count.h"
#include "karvel.h"

class TransportTest : public testing::Test {
protected:
    void SetUp() override {
        const char given[16] = {0};
        ASSERT_EQ(Dv_OpenEx(given), 0);
        descriptors_ = open_descriptor_count();
    }
    void TearDown() override {
        EXPECT_EQ(SessionState, STATE_READY);
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "a descriptor was left open";
        Dv_Close();
    }
    int descriptors_ = 0;
};

// Milliseconds that f takes.
template <typename F> long long elapsed_ms(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

#endif
