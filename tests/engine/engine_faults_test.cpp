// The exports' fault matrix run through the engine: every pin-control row
// of tests/faults/fault_rows.h, once as a unit's first poll (a read, as
// Dv_Input) and once as a write command on a unit that was healthy (as
// Dv_InOut), all rows at once on one loop; each must give the row's code
// within the row's waits. Then discovery on the same kind of network.
#include "engine_fixture.h"
#include "fault_rows.h"
#include "fault_setup.h"
#include "testnet.h"

namespace karvel_engine_test {
namespace {

using karvel_faults::Call;
using karvel_faults::Fault;
using karvel_faults::FaultRow;

std::string net_ip(int i) { return "10.91.0." + std::to_string(10 + i); }

class EngineNetTest : public EngineTest {
protected:
    void SetUp() override {
        network_ = net_.add_network("10.91.0.1/24");
        ASSERT_GE(network_, 0) << net_.last_error();
    }

    karvel_sim::Unit *start_net_unit(int i) {
        karvel_sim::UnitConfig c;
        c.ip = net_ip(i);
        c.mac = unit_mac(i);
        std::string error;
        auto u = karvel_sim::start_unit(net_, network_, c, &error);
        EXPECT_TRUE(u) << error;
        sims_.push_back(std::move(u));
        return sims_.back().get();
    }

    karvel_sim::TestNet net_;
    int network_ = -1;
};

struct Case {
    const FaultRow *row = nullptr;
    bool by_command = false;
    int unit = 0;
    karvel_sim::Unit *sim = nullptr;
    Clock::time_point start;
    int calls = 0;
    int code = 1;
    Clock::time_point end;
};

TEST_F(EngineNetTest, FaultMatrixCodesThroughTheEngine) {
    std::vector<Case> cases;
    for (const FaultRow &row : karvel_faults::fault_rows()) {
        Case c;
        c.row = &row;
        c.by_command = row.call == Call::in_out;
        if (row.call == Call::input || (c.by_command && row.fault != Fault::silent_address)) cases.push_back(c);
    }
    ASSERT_FALSE(cases.empty());
    const std::string silent_ip = "10.91.0.250";
    for (std::size_t i = 0; i < cases.size(); i++) {
        Case &c = cases[i];
        c.unit = static_cast<int>(i);
        c.sim = start_net_unit(c.unit);
        ASSERT_TRUE(c.sim);
        karvel_faults::clear_faults({c.sim, c.sim});
        if (!c.by_command) karvel_faults::set_fault(*c.row, {c.sim, c.sim});
    }
    ASSERT_TRUE(net_.add_silent_address(network_, silent_ip)) << net_.last_error();

    ke::Options options;
    options.stagger = false;
    options.backoff_min = 1h; // one attempt each: no retry within the test
    ke::Engine engine(loop_, loops(options));
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind != ke::EventKind::availability_changed) return;
        Case &c = cases[std::stoul(e.unit)];
        if (c.by_command || c.calls++) return;
        c.code = e.code;
        c.end = e.time;
    });
    const auto added = Clock::now();
    for (Case &c : cases) {
        ke::UnitConfig config;
        config.id = std::to_string(c.unit);
        config.ip = c.row->fault == Fault::silent_address ? silent_ip : net_ip(c.unit);
        config.poll = 1h;
        c.start = added;
        engine.add_unit(config);
    }
    // The write cases: healthy first, then the fault, then the command.
    ASSERT_TRUE(run_until([&] {
        for (const Case &c : cases)
            if (c.by_command && !engine.unit(std::to_string(c.unit))->online) return false;
        return true;
    }));
    for (Case &c : cases) {
        if (!c.by_command) continue;
        karvel_faults::set_fault(*c.row, {c.sim, c.sim});
        c.start = Clock::now();
        engine.set_outputs(std::to_string(c.unit), 0x55, ke::Wait::none(), [&c](const ke::CommandResult &r) {
            c.calls++;
            c.code = r.result;
            c.end = Clock::now();
        });
    }
    ASSERT_TRUE(
        run_until([&] { return std::all_of(cases.begin(), cases.end(), [](const Case &c) { return c.calls; }); }, 20s));
    run_for(100ms);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row->name) + (c.by_command ? " as a command" : " as a poll"));
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.code, c.row->code) << ke::code_name(c.code);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.end - c.start).count();
        const long least = long{c.row->timeouts} * karvel_faults::NET_TIMEOUT;
        EXPECT_GE(ms, least - karvel_faults::CLOCK_SLACK * (c.row->timeouts > 0));
        EXPECT_LE(ms, least + karvel_faults::MARGIN);
        if (c.by_command && c.code == 0) {
            EXPECT_EQ(c.sim->outputs(), 0x55);
        }
    }
}

TEST_F(EngineNetTest, DiscoveryListsEachUnitOnceAndFindsUnitsByMac) {
    for (int i = 0; i < 3; i++) ASSERT_TRUE(start_net_unit(i));
    ke::Options options;
    std::vector<std::string> lines;
    options.log = [&](const std::string &line) { lines.push_back(line); };
    ke::Engine engine(loop_, loops(options));
    ke::UnitConfig by_mac;
    by_mac.id = "m";
    by_mac.mac = unit_mac(2);
    engine.add_unit(by_mac);
    std::vector<ke::Event> moved;
    auto sub = engine.subscribe(nullptr, [&](const ke::Event &e) {
        if (e.kind == ke::EventKind::address_changed) moved.push_back(e);
    });
    Discovered discovered;
    engine.discover(discovered.done());
    ASSERT_TRUE(run_until([&] { return discovered.calls > 0 && engine.unit("m")->online; }, 20s))
        << engine.unit("m")->result;
    EXPECT_EQ(discovered.result, 0);
    ASSERT_EQ(discovered.found.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(discovered.found[static_cast<std::size_t>(i)].ip, net_ip(i));
        EXPECT_EQ(discovered.found[static_cast<std::size_t>(i)].mac, unit_mac(i));
        EXPECT_EQ(discovered.found[static_cast<std::size_t>(i)].network, "10.91.0.255");
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].state.ip, net_ip(2));
    EXPECT_TRUE(lines.empty());

    // The unit comes back at another address: found again by its MAC.
    sims_[2].reset();
    ASSERT_TRUE(run_until([&] { return !engine.unit("m")->online; }, 20s));
    karvel_sim::UnitConfig again;
    again.ip = net_ip(7);
    again.mac = unit_mac(2);
    std::string error;
    sims_[2] = karvel_sim::start_unit(net_, network_, again, &error);
    ASSERT_TRUE(sims_[2]) << error;
    ASSERT_TRUE(run_until([&] { return engine.unit("m")->online; }, 30s)) << engine.unit("m")->result;
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1].state.ip, net_ip(7));
    EXPECT_EQ(engine.unit("m")->ip, net_ip(7));
}

} // namespace
} // namespace karvel_engine_test
