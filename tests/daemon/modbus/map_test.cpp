// The Modbus map in the test's own process, over an engine of its own and
// a simulated unit: what its writes tell the engine.
#include <functional>

#include "daemon_fixture.h"
#include "modbus/engine_units.h"

namespace {

// The map on an engine of the test's own: a coil written and a pulse
// begun are commands of source modbus, counted as such; the pulse ends as
// a change of source pulse.
class ModbusMapTest : public DaemonFixture {};

} // namespace

TEST_F(ModbusMapTest, ItsWritesAreCommandsOfSourceModbus) {
    add_unit("192.168.50.10");
    karveld::Figures figures;
    boost::asio::io_context loop;
    karvel::engine::Engine engine(loop);
    karvel::engine::UnitConfig unit;
    unit.id = "hall";
    unit.ip = "192.168.50.10";
    unit.poll = std::chrono::milliseconds(50);
    engine.add_unit(unit);
    std::vector<std::string> sources;
    auto sub = engine.subscribe(nullptr, [&](const karvel::engine::Event &e) {
        if (e.kind == karvel::engine::EventKind::outputs_confirmed) sources.push_back(e.source);
    });
    auto run_until = [&](const std::function<bool()> &ok) {
        for (int i = 0; i < 2000 && !ok(); i++) {
            loop.restart();
            loop.run_for(std::chrono::milliseconds(10));
        }
        return ok();
    };
    ASSERT_TRUE(run_until([&] { return engine.unit("hall")->online; }));
    karveld::modbus::Map map(std::make_unique<karveld::modbus::EngineUnits>(engine, &figures));
    map.set_units({{1, "hall"}});
    int replies = 0;
    // Coil 3 on (FC 5), then a pulse of 100 ms on channel 1 (FC 6).
    const std::vector<std::vector<uint8_t>> requests{{0, 1, 0, 0, 0, 6, 1, 0x05, 0, 2, 0xFF, 0},
                                                     {0, 2, 0, 0, 0, 6, 1, 0x06, 0, 0, 0, 100}};
    for (const auto &request : requests)
        map.handle(request.data(), request.size(), [&](const karveld::modbus::Frame &reply) {
            EXPECT_EQ(reply.size(), 12u);
            replies++;
        });
    ASSERT_TRUE(run_until([&] { return replies == 2 && sources.size() >= 3; }));
    EXPECT_EQ(sources, (std::vector<std::string>{"modbus", "modbus", "pulse"}));
    // Both writes counted as the daemon's commands; the pulse's end is none.
    using Key = std::pair<std::string, std::string>;
    EXPECT_EQ(figures.commands, (std::map<Key, std::uint64_t>{{{"modbus", "OK"}, 2}}));
}
