// What the tests of interlocks, auto-off and covers share: a unit with
// three photocoupler inputs (channels 1-3) and four relays (4-7), the
// engine's log and events kept, and a check of the unit's own record of
// latches against an interlock group.
#ifndef KARVEL_TESTS_ENGINE_CHANNELS_FIXTURE_H
#define KARVEL_TESTS_ENGINE_CHANNELS_FIXTURE_H

#include <bit>
#include <map>

#include "engine_fixture.h"

namespace karvel_engine_test {

constexpr std::uint8_t CH1 = 0x01, CH2 = 0x02, CH3 = 0x04, CH4 = 0x08, CH5 = 0x10, CH6 = 0x20, CH7 = 0x40;

class ChannelsTest : public EngineTest {
protected:
    void SetUp() override { start_units(1, 3); }

    std::unique_ptr<ke::Engine> make_engine(const ke::UnitConfig &config) {
        ke::Options o;
        o.log = [this](const std::string &line) { log_.push_back(line); };
        auto engine = std::make_unique<ke::Engine>(loop_, loops(o));
        engine->add_unit(config);
        sub_ = engine->subscribe(nullptr, [this](const ke::Event &e) { events_.push_back(e); });
        return engine;
    }

    ke::UnitConfig grouped(std::chrono::milliseconds wait, std::chrono::milliseconds poll = 20ms) {
        ke::UnitConfig c = unit_config(0, poll);
        c.interlock = {CH4 | CH5};
        c.interlock_wait = wait;
        return c;
    }

    karvel_sim::Unit &sim() { return *sims_[0]; }

    int log_count(const std::string &part) const {
        return static_cast<int>(
            std::count_if(log_.begin(), log_.end(), [&](const std::string &l) { return l.find(part) != l.npos; }));
    }

    // The confirmed outputs events of `source`.
    std::vector<ke::Event> confirmed_by(const std::string &source) const {
        std::vector<ke::Event> out;
        for (const ke::Event &e : events_)
            if (e.kind == ke::EventKind::outputs_confirmed && e.source == source) out.push_back(e);
        return out;
    }

    // The unit's latches never hold two of `group` on, and a channel of it
    // goes on no sooner than `wait` after another of it went off.
    static void expect_interlocked(const std::vector<karvel_sim::Latch> &latches, std::uint8_t group,
                                   std::chrono::milliseconds wait) {
        std::map<int, Clock::time_point> went_off;
        std::uint8_t before = 0;
        for (const karvel_sim::Latch &l : latches) {
            EXPECT_LE(std::popcount(static_cast<unsigned>(l.outputs & group)), 1)
                << "outputs " << int{l.outputs} << " hold two of group " << int{group};
            for (int ch = 0; ch < 7; ch++) {
                const auto bit = static_cast<std::uint8_t>(1u << ch);
                if (!(group & bit)) continue;
                if ((before & bit) && !(l.outputs & bit)) went_off[ch] = l.at;
                if ((before & bit) || !(l.outputs & bit)) continue;
                for (const auto &[other, at] : went_off) {
                    if (other == ch) continue;
                    EXPECT_GE(l.at - at, wait) << "channel " << ch + 1 << " on too soon";
                }
            }
            before = l.outputs;
        }
    }

    std::vector<std::string> log_;
    std::vector<ke::Event> events_;
    std::unique_ptr<ke::Subscription> sub_;
};

} // namespace karvel_engine_test

#endif
