// The engine's steady state takes nothing from the heap: once some polls
// have warmed Asio's per-thread caches, further polls make no allocation
// on the loop's thread. Counted at malloc and its kin (counted_malloc.h)
// rather than at operator new, since Asio takes the memory of its
// operations and coroutine frames with aligned_alloc.
#include "engine_fixture.h"

#include <algorithm>
#include <cstdint>

#include "counted_malloc.h"

namespace karvel_engine_test {
namespace {

struct Case {
    const char *name;
    int units;
    std::chrono::milliseconds poll, wait;
};

// The bound per wait is short, so that each unit's timer fires, lapses
// and is armed again within the count: alone, and beside many other
// units' operations.
const Case cases[] = {
    {"OneUnit", 1, 10ms, 1000ms},
    {"ManyUnits", 50, 20ms, 1000ms},
};

class EngineAllocTest : public EngineTest, public testing::WithParamInterface<Case> {};

TEST_P(EngineAllocTest, SteadyPollsAllocateNothing) {
    const Case &c = GetParam();
    start_units(c.units);
    ke::Options options;
    options.wait = c.wait;
    options.threads = 1; // every unit on this thread's loop, where the count is

    ke::Engine engine(loop_, options);
    for (int i = 0; i < c.units; i++) engine.add_unit(unit_config(i, c.poll));

    // The fewest exchanges of any unit, and failures of all, read uncounted.
    std::uint64_t failures = 0;
    auto fewest = [&] {
        counted_malloc::Uncounted uncounted;
        std::uint64_t least = UINT64_MAX;
        failures = 0;
        for (const ke::UnitState &u : engine.snapshot()) {
            least = std::min(least, u.exchanges);
            failures += u.failures;
        }
        return least;
    };
    // A span of at least twice the bound, so that every unit's timer has
    // fired in it, and some polls of every unit.
    auto span = [&](std::uint64_t polls) {
        const auto from = Clock::now();
        const std::uint64_t until = fewest() + polls;
        return run_until([&] { return fewest() >= until && Clock::now() - from >= 2 * c.wait; }, 60s);
    };

    ASSERT_TRUE(span(10));
    bool done = false;
    const long made = counted_malloc::allocations_of([&] { done = span(30); });
    ASSERT_TRUE(done);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(made, 0) << "heap allocations on the loop's thread in steady polls";
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineAllocTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
} // namespace karvel_engine_test
