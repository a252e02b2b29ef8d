// engine_pulse: watches units on the engine's loop and pulses a relay of
// the first one; prints each unit's state, then every event, and ends
// once the pulse is over.
// Usage: engine_pulse CHANNEL IP...   (CHANNEL 1 to 7, a 200 ms pulse)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <karvel/engine.hpp>

namespace ke = karvel::engine;

int main(int argc, char **argv) {
    const int channel = argc >= 3 ? std::atoi(argv[1]) : 0;
    if (channel < 1 || channel > 7) {
        std::fprintf(stderr, "usage: engine_pulse CHANNEL IP...\n");
        return 2;
    }
    boost::asio::io_context loop;
    ke::Engine engine(loop);
    for (int i = 2; i < argc; i++) {
        ke::UnitConfig unit;
        unit.id = unit.ip = argv[i];
        engine.add_unit(unit);
    }

    int outputs_events = 0;
    auto subscription = engine.subscribe(
        [](const std::vector<ke::UnitState> &units) {
            for (const auto &u : units) std::printf("%s: %s\n", u.id.c_str(), u.known ? "known" : "not read yet");
        },
        [&](const ke::Event &e) {
            std::printf("%s #%llu %s", e.unit.c_str(), static_cast<unsigned long long>(e.seq), ke::event_name(e.kind));
            if (e.kind == ke::EventKind::availability_changed)
                std::printf(" %s %s", e.online ? "online" : "offline", e.online ? "" : ke::code_name(e.code));
            if (e.kind == ke::EventKind::outputs_confirmed) std::printf(" 0x%02X", e.new_bits);
            std::printf("\n");
            // The pulse's switch-on, then its switch-off: done.
            if (e.kind == ke::EventKind::outputs_confirmed && e.unit == argv[2] && ++outputs_events == 2) loop.stop();
        });

    int result = 0;
    engine.pulse(argv[2], channel, std::chrono::milliseconds(200), ke::Wait::up_to(std::chrono::seconds(5)),
                 [&](const ke::CommandResult &r) {
                     result = r.result;
                     std::printf("pulse: %s\n", ke::code_name(r.result));
                     if (r.result != 0) loop.stop();
                 });
    loop.run();
    return result == 0 ? 0 : 1;
}
