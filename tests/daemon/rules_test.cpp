// karveld's local rules against simulated units: they act across units
// with the broker gone, and a reload replaces them.
#include <thread>

#include "daemon_fixture.h"

namespace {

// Waits for a unit's own outputs, 20 s at most: a wait for a state, not a measure of time.
bool outputs_become(karvel_sim::Unit &unit, uint8_t mask, uint8_t want) {
    for (int i = 0; i < 2000; i++) {
        if ((unit.outputs() & mask) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return (unit.outputs() & mask) == want;
}

class DaemonRules : public DaemonFixture {};

} // namespace

// A rising edge on one unit switches a relay of another while the broker
// is stopped; after a reload the file's new rule acts instead.
TEST_F(DaemonRules, ActAcrossUnitsWithoutTheBrokerAndAReloadReplacesThem) {
    karvel_sim::Unit &button = add_unit("192.168.50.10", 1); // channel 1 an input
    karvel_sim::Unit &yard = add_unit("192.168.50.11");
    Broker &broker = start_broker();
    const std::string units =
        mqtt_section() + unit_section("button", "192.168.50.10") + unit_section("yard", "192.168.50.11");
    start_daemon(units + "[[rule]]\nwhen = \"button:1 rising\"\ndo = \"yard:5 on\"\n");
    ASSERT_TRUE(daemon().wait_for("broker connected", 10000)) << daemon().output();
    broker.stop();
    ASSERT_TRUE(daemon().wait_for("broker lost", 10000)) << daemon().output();
    button.set_inputs(1);
    ASSERT_TRUE(outputs_become(yard, 0x10, 0x10)) << daemon().output();
    EXPECT_EQ(yard.outputs(), 0x10); // nothing else

    ASSERT_TRUE(daemon().reload(units + "[[rule]]\nwhen = \"button:1 falling\"\ndo = \"yard:6 toggle\"\n"));
    ASSERT_NE(daemon().output().find("reloaded"), std::string::npos) << daemon().output();
    // Relay 5 switched off outside karveld, and seen so by two polls.
    int polls = yard.pin_connection_count();
    yard.set_outputs(0);
    ASSERT_TRUE(yard.wait_pin_connections(polls + 2));
    button.set_inputs(0);
    ASSERT_TRUE(outputs_become(yard, 0x20, 0x20)) << daemon().output();
    // A rising edge, read by two polls: the old rule is gone.
    polls = button.pin_connection_count();
    button.set_inputs(1);
    ASSERT_TRUE(button.wait_pin_connections(polls + 2));
    button.set_inputs(0);
    ASSERT_TRUE(outputs_become(yard, 0x20, 0x00)) << daemon().output();
    EXPECT_EQ(yard.outputs(), 0x00);
}
