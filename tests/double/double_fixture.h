// The fixture of the doubled tests: each test starts from a library as
// loaded and a quiet platform, and ends with no call made on a handle
// that was not open.
#ifndef KARVEL_TESTS_DOUBLE_FIXTURE_H
#define KARVEL_TESTS_DOUBLE_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/state.h"
#include "karvel.h"
#include "library_reset.h"
#include "pins/transaction.h"
#include "platform_double.h"

// What a failing step closes, by the tables of the transport.
enum Closes { CLOSES_NOTHING, CLOSES_SOCKET, CLOSES_BOTH };

inline const char *closes_name(Closes closes) {
    return closes == CLOSES_NOTHING ? "nothing" : closes == CLOSES_SOCKET ? "socket" : "socket and event";
}

// Parameterised tests named by their cases' own names.
struct CaseName {
    template <class Case> std::string operator()(const testing::TestParamInfo<Case> &info) const {
        return info.param.name;
    }
};

class DoubledTest : public testing::Test {
protected:
    void SetUp() override {
        plat_double::reset();
        reset_library();
    }
    void TearDown() override {
        for (const std::string &misuse : plat_double::record.misuses) ADD_FAILURE() << "misuse: " << misuse;
    }

    // Networking started, as Net_Startup leaves it, without a record of it.
    static void ready() { SessionState = STATE_READY; }

    // A library opened by Dv_Open on the given networks (client address,
    // mask), without a record of it.
    static void opened_on(const std::vector<plat_double::Interface> &networks) {
        plat_double::script.interfaces = networks;
        ASSERT_EQ(Dv_Open(), 0);
        plat_double::record = plat_double::Record();
    }
    // On one network, 192.168.1.0/24.
    static void opened() { opened_on({{PLAT_IFF_UP | PLAT_IFF_BROADCAST, "192.168.1.20", "255.255.255.0"}}); }

    // Since the last reset, the handles made from `from_socket` and
    // `from_event` on were exactly what `closes` says, and each is closed.
    static void expect_closed(Closes closes, size_t from_socket = 0, size_t from_event = 0) {
        const plat_double::Record &r = plat_double::record;
        size_t sockets = r.sockets.size() - from_socket, events = r.events.size() - from_event;
        EXPECT_EQ(sockets, closes == CLOSES_NOTHING ? 0u : 1u) << "sockets made";
        EXPECT_EQ(events, closes == CLOSES_BOTH ? 1u : 0u) << "events made";
        EXPECT_TRUE(plat_double::open_sockets().empty()) << "a socket is left open";
        EXPECT_TRUE(plat_double::open_events().empty()) << "an event is left open";
    }
};

#endif
