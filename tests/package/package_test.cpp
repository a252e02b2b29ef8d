// The installed package as a user's program meets it: a staged install,
// moved elsewhere, builds the examples with find_package and with
// pkg-config, and they drive a simulated unit in the test network.
#include <gtest/gtest.h>

#include "shell.h"
#include "testnet.h"
#include "unit.h"

namespace {

TEST(Package, StagedInstallBuildsTheExamplesThatDriveAUnit) {
    std::string out;
    const std::string stage = KARVEL_STAGE_DIR;
    ASSERT_EQ(run("sh " KARVEL_SOURCE_DIR "/tests/package/stage.sh " KARVEL_BUILD_DIR " " KARVEL_SOURCE_DIR " " + stage,
                  &out),
              0)
        << out;

    karvel_sim::TestNet net;
    int n = net.add_network("192.168.1.1/24");
    ASSERT_GE(n, 0) << net.last_error();
    karvel_sim::UnitConfig config;
    config.ip = "192.168.1.10";
    config.photocouplers = 1;
    config.inputs = 0x01;
    std::string error;
    std::unique_ptr<karvel_sim::Unit> started = karvel_sim::start_unit(net, n, config, &error);
    ASSERT_TRUE(started) << error;
    karvel_sim::Unit &unit = *started;

    // Built with find_package(Karvel).
    ASSERT_EQ(run(stage + "/cmake/write_outputs 192.168.1.10 0x44", &out), 0) << out;
    EXPECT_EQ(out, "outputs set to 0x44\n");
    EXPECT_EQ(unit.outputs(), 0x44);
    // A value that is no number from 0 to 127 is refused, and nothing is sent.
    for (const char *value : {"0x80", "-1", "ten", "5x", ""}) {
        EXPECT_EQ(run(stage + "/cmake/write_outputs 192.168.1.10 '" + value + "'", &out), 2) << value;
        EXPECT_EQ(out, "usage: write_outputs IP VALUE\n");
    }
    ASSERT_TRUE(unit.wait_pin_connections(1));
    EXPECT_EQ(unit.pin_connection_count(), 1);
    // A leading 0 is no octal prefix: 068 is 68.
    ASSERT_EQ(run(stage + "/cmake/write_outputs 192.168.1.10 068", &out), 0) << out;
    EXPECT_EQ(out, "outputs set to 0x44\n");
    ASSERT_EQ(run(stage + "/cmake/read_unit 192.168.1.10", &out), 0) << out;
    EXPECT_NE(out.find("channel 1: photocoupler on\n"), std::string::npos) << out;
    EXPECT_NE(out.find("channel 3: relay        on\n"), std::string::npos) << out;
    EXPECT_NE(out.find("channel 6: relay        off\n"), std::string::npos) << out;

    // Built with pkg-config.
    ASSERT_EQ(run(stage + "/find_unit 00-20-4A-E0-57-57", &out), 0) << out;
    EXPECT_EQ(out, "192.168.1.10\n");

    // The engine's example (docs/ENGINE.md), built with find_package(Karvel)
    // and with pkg-config: a 200 ms pulse of relay 2 beside the outputs 0x44.
    for (const char *program : {"/cmake/engine_pulse", "/engine_pulse"}) {
        ASSERT_EQ(run(stage + program + " 2 192.168.1.10", &out), 0) << out;
        EXPECT_NE(out.find("192.168.1.10: not read yet\n"), std::string::npos) << out;
        EXPECT_NE(out.find("192.168.1.10 #2 availability_changed online"), std::string::npos) << out;
        EXPECT_NE(out.find("pulse: OK\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" outputs_confirmed 0x46\n"), std::string::npos) << out;
        EXPECT_NE(out.find(" outputs_confirmed 0x44\n"), std::string::npos) << out;
        EXPECT_EQ(unit.outputs(), 0x44);
    }

    // The installed tool and its version.
    ASSERT_EQ(run(stage + "/moved/bin/karvel version", &out), 0) << out;
    EXPECT_EQ(out, "Karvel.DLL Rev. 2.001\n");
}

} // namespace
