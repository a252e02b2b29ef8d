// What the engine's tests share: a loop run in slices until a condition
// holds, and simulated units on loopback addresses of their own.
#ifndef KARVEL_TESTS_ENGINE_FIXTURE_H
#define KARVEL_TESTS_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "karvel/engine.hpp"
#include "unit.h"

namespace karvel_engine_test {

namespace ke = karvel::engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Unit i at 127.3.(i / 250).(i % 250 + 1).
inline std::string unit_ip(int i) { return "127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

inline std::string unit_mac(int i) {
    char text[18];
    snprintf(text, sizeof text, "00-20-4A-01-%02X-%02X", (i >> 8) & 0xFF, i & 0xFF);
    return text;
}

// The loops the tests' engines run on: KARVEL_ENGINE_TEST_THREADS (ctest
// runs every case with 1 and with 4), else 1, the caller's loop alone.
inline unsigned test_threads() {
    const char *text = getenv("KARVEL_ENGINE_TEST_THREADS");
    return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 1u;
}

// A level on a simulated unit's inputs, held this long while the loop runs.
struct Step {
    std::uint8_t inputs;
    std::chrono::milliseconds hold;
};

class EngineTest : public testing::Test {
protected:
    // The options of a test's engine, on the loops the run asks for.
    static ke::Options loops(ke::Options o = {}) {
        o.threads = test_threads();
        return o;
    }

    // Runs the loop until done() holds; false when `limit` passes first.
    template <typename P> bool run_until(P done, std::chrono::milliseconds limit = 10s) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end) return false;
            loop_.restart();
            loop_.run_for(5ms);
        }
        return true;
    }

    void run_for(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            loop_.restart();
            loop_.run_for(5ms);
        }
    }

    // Plays the steps on `sim`; gives the time each one began.
    std::vector<Clock::time_point> drive(karvel_sim::Unit &sim, const std::vector<Step> &steps) {
        std::vector<Clock::time_point> began;
        for (const Step &s : steps) {
            began.push_back(Clock::now());
            sim.set_inputs(s.inputs);
            run_for(s.hold);
        }
        return began;
    }

    // Units 0..count-1 of unit_ip(), started and listening.
    void start_units(int count, int photocouplers = 0) {
        for (int i = 0; i < count; i++) {
            karvel_sim::UnitConfig c;
            c.ip = unit_ip(i);
            c.mac = unit_mac(i);
            c.photocouplers = photocouplers;
            sims_.push_back(std::make_unique<karvel_sim::Unit>(c));
            std::string error;
            ASSERT_TRUE(sims_.back()->start(&error)) << error;
        }
    }

    ke::UnitConfig unit_config(int i, std::chrono::milliseconds poll = 100ms) {
        ke::UnitConfig c;
        c.id = "u" + std::to_string(i);
        c.ip = unit_ip(i);
        c.poll = poll;
        return c;
    }

    // Options whose offline units are retried every `backoff`.
    static ke::Options retried_every(std::chrono::milliseconds backoff) {
        ke::Options o;
        o.backoff_min = backoff;
        o.backoff_max = backoff;
        return o;
    }

    // A command's answer, and how many times it came.
    struct Answer {
        int calls = 0;
        ke::CommandResult result;
        Clock::time_point at;
        ke::CommandDone done() {
            return [this](const ke::CommandResult &r) {
                calls++;
                result = r;
                at = Clock::now();
            };
        }
    };

    // A discovery's answer, and how many times it came.
    struct Discovered {
        int calls = 0, result = 1;
        std::vector<ke::Found> found;
        auto done() {
            return [this](std::vector<ke::Found> f, int r) {
                calls++;
                found = std::move(f);
                result = r;
            };
        }
    };

    boost::asio::io_context loop_;
    std::vector<std::unique_ptr<karvel_sim::Unit>> sims_;
};

} // namespace karvel_engine_test

#endif
