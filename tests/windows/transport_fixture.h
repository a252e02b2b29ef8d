// Opens the library for the transport tests without the interface list
// and checks afterwards that the test left the library ready.
#ifndef KARVEL_TESTS_WINDOWS_TRANSPORT_FIXTURE_H
#define KARVEL_TESTS_WINDOWS_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include "core/state.h"
#include "karvel.h"
#include "win_support.h"

class WinTransportTest : public testing::Test {
protected:
    void SetUp() override {
        const char given[16] = {0};
        ASSERT_EQ(Dv_OpenEx(given), 0);
    }
    void TearDown() override {
        EXPECT_EQ(SessionState, STATE_READY);
        Dv_Close();
    }
};

#endif
