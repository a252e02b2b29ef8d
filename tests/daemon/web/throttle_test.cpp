// The login throttle's arithmetic over time, with the clock passed in:
// when a block begins, how long it lasts and how it grows, when an
// address starts again from nothing, and that its memory stays bounded.
#include <gtest/gtest.h>

#include "throttle.h"

using karveld::web::LoginThrottle;
using std::chrono::seconds;

namespace {

const LoginThrottle::Clock::time_point T0{std::chrono::hours(1000)};

// Five failures a second apart from peer starting at `at`: the block that
// the fifth began (0 when none).
seconds five_failures(LoginThrottle &t, const std::string &peer, LoginThrottle::Clock::time_point at) {
    seconds block{0};
    for (int i = 0; i < 5; ++i) block = t.failed(peer, at + seconds(i)).block;
    return block;
}

} // namespace

TEST(LoginThrottle, BlocksAfterFiveFailuresWithinAMinuteAndDoublesTo15Minutes) {
    LoginThrottle t;
    auto now = T0;
    for (int i = 0; i < 4; ++i) {
        auto f = t.failed("a", now + seconds(i));
        EXPECT_EQ(f.first_in_window, i == 0);
        EXPECT_EQ(f.block, seconds(0));
    }
    EXPECT_EQ(t.blocked("a", now + seconds(4)), seconds(0));
    EXPECT_EQ(t.failed("a", now + seconds(4)).block, seconds(60));
    EXPECT_EQ(t.blocked("a", now + seconds(4)), seconds(60));
    EXPECT_EQ(t.blocked("b", now + seconds(4)), seconds(0)) << "another address";
    // Each block, once over, leaves the address five more tries; their
    // fifth begins a block twice as long, up to 15 minutes.
    now += seconds(4);
    for (seconds expected : {seconds(120), seconds(240), seconds(480), seconds(900), seconds(900)}) {
        seconds left = t.blocked("a", now);
        EXPECT_GT(t.blocked("a", now + left - seconds(1)), seconds(0));
        now += left;
        EXPECT_EQ(t.blocked("a", now), seconds(0));
        EXPECT_TRUE(t.failed("a", now).first_in_window);
        for (int i = 1; i < 4; ++i) EXPECT_EQ(t.failed("a", now + seconds(i)).block, seconds(0));
        EXPECT_EQ(t.failed("a", now + seconds(4)).block, expected);
        now += seconds(4);
    }
}

TEST(LoginThrottle, FailuresSpreadBeyondAMinuteNeverBlock) {
    LoginThrottle t;
    // Four a minute, for an hour.
    for (int m = 0; m < 60; ++m)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t.failed("a", T0 + seconds(60 * m + i)).block, seconds(0));
    EXPECT_EQ(t.blocked("a", T0 + seconds(3600)), seconds(0));
}

TEST(LoginThrottle, AQuietAddressStartsAgainFromOneMinute) {
    LoginThrottle t;
    EXPECT_EQ(five_failures(t, "a", T0), seconds(60));
    EXPECT_EQ(five_failures(t, "a", T0 + seconds(70)), seconds(120));
    // Fifteen minutes quiet after the block: forgotten.
    auto later = T0 + seconds(74 + 120 + 900);
    EXPECT_EQ(five_failures(t, "a", later), seconds(60));
}

TEST(LoginThrottle, ItsMemoryIsBoundedAndAFloodLiftsNoBlock) {
    LoginThrottle t;
    EXPECT_EQ(five_failures(t, "attacker", T0), seconds(60));
    for (int i = 0; i < 10000; ++i) t.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), T0);
    EXPECT_LE(t.size(), LoginThrottle::MAX_PEERS);
    EXPECT_GT(t.blocked("attacker", T0 + seconds(10)), seconds(0));
}
