// Whether a simulated unit's own record of its latches kept an interlock
// group: never two of it on at once, and none of it on sooner than `wait`
// after another of it went off (the same one may come back at once). For the daemon's end-to-end tests, which
// ask it of units that a room's commands switched.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "unit.h"

// "" when the record keeps the group, else the first breach in words.
inline std::string group_breach(const std::vector<karvel_sim::Latch> &latches, std::uint8_t group,
                                std::chrono::milliseconds wait) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::uint8_t was = 0;
    std::chrono::steady_clock::time_point last_off{};
    std::uint8_t went_off = 0; // the channels that last went off, at last_off
    for (std::size_t i = 0; i < latches.size(); ++i) {
        const std::uint8_t now = latches[i].outputs & group;
        if (now & (now - 1)) // more than one bit
            return "latch " + std::to_string(i) + " holds outputs " + std::to_string(latches[i].outputs) +
                   ", two of group " + std::to_string(group);
        const auto gone = static_cast<std::uint8_t>(was & ~now), came = static_cast<std::uint8_t>(now & ~was);
        if ((came & ~went_off) && went_off && latches[i].at - last_off < wait)
            return "latch " + std::to_string(i) + " switched on " +
                   std::to_string(duration_cast<milliseconds>(latches[i].at - last_off).count()) +
                   " ms after another of the group went off, not " + std::to_string(wait.count());
        if (gone) {
            last_off = latches[i].at;
            went_off = gone;
        }
        was = now;
    }
    return "";
}
