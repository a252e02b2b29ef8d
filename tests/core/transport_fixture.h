// Opens the library for transport tests (without the interface list) and
// checks afterwards that the test left the library ready and no socket
// open (where the platform counts them: test_sockets.h).
#ifndef KARVEL_TESTS_TRANSPORT_FIXTURE_H
#define KARVEL_TESTS_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include "core/state.h"
#include "elapsed.h"
#include "karvel.h"
#include "test_sockets.h"

using karvel_test::elapsed_ms;
using karvel_test::open_handle_count;

class TransportTest : public testing::Test {
protected:
    void SetUp() override {
        const char given[16] = {0};
        ASSERT_EQ(Dv_OpenEx(given), 0);
        handles_ = open_handle_count();
    }
    void TearDown() override {
        EXPECT_EQ(SessionState, STATE_READY);
        EXPECT_EQ(open_handle_count(), handles_) << "a socket was left open";
        Dv_Close();
    }
    int handles_ = 0;
};

#endif
