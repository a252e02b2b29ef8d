// What the benchmarks of karveld with many units share: the run's
// arguments and private network, the simulated units on loopback with
// their [[unit]] tables, and input changes timed to the message that says
// them (the daemon's tests' process, broker and client helpers).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "mqtt_client.h"
#include "testnet.h"
#include "unit.h"

namespace bench {

// Unit i at 127.2.(i / 250).(i % 250 + 1), every other one a photocoupler board.
inline std::string unit_ip(int i) { return "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
inline std::string unit_id(int i) { return "u" + std::to_string(i); }
inline bool is_input_board(int i) { return i % 2 == 0; }

inline double ms_since(Clock::time_point t0, Clock::time_point t1) { return micros(t0, t1) / 1000; }

// [UNITS] [SAMPLES] (1000, 500 by default) and a private network with
// room for them; false, said on stderr, when that can't be.
inline bool start_run(const char *name, int argc, char **argv, int &count, int &samples) {
    count = argc > 1 ? atoi(argv[1]) : 1000;
    samples = argc > 2 ? atoi(argv[2]) : 500;
    if (count < 2 || count > 250 * 250 || samples < 10) {
        fprintf(stderr, "usage: %s [UNITS 2..62500] [SAMPLES >= 10]\n", name);
        return false;
    }
    std::string error;
    if (!karvel_sim::enter_private_network(&error)) {
        fprintf(stderr, "%s: %s\n", name, error.c_str());
        return false;
    }
    raise_file_limit();
    return true;
}

// Starts count units and adds a [[unit]] table polled at 1 Hz for each to config.
inline bool start_units(const char *name, int count, std::vector<std::unique_ptr<karvel_sim::Unit>> &units,
                        std::string &config) {
    for (int i = 0; i < count; i++) {
        karvel_sim::UnitConfig c;
        c.ip = unit_ip(i);
        c.photocouplers = is_input_board(i) ? 7 : 0;
        c.discovery = false;
        c.setup = false;
        units.push_back(std::make_unique<karvel_sim::Unit>(c));
        std::string error;
        if (!units.back()->start(&error)) {
            fprintf(stderr, "%s: unit %d: %s\n", name, i, error.c_str());
            return false;
        }
        config += "[[unit]]\nid = \"" + unit_id(i) + "\"\nip = \"" + unit_ip(i) + "\"\npoll_ms = 1000\n\n";
    }
    return true;
}

// Changes channel 1 of 50 photocoupler boards at a time until `samples`
// changes are timed, each from the simulator's change to the message that
// `said(unit, level, from)` finds for it at or after index from.
using Said = std::function<std::optional<Received>(int unit, bool level, size_t from)>;
inline bool time_input_changes(const char *name, std::vector<std::unique_ptr<karvel_sim::Unit>> &units,
                               MqttClient &client, int samples, const Said &said, std::vector<double> &out) {
    std::vector<int> boards;
    for (int i = 0; i < (int)units.size(); i += 2) boards.push_back(i);
    while ((int)out.size() < samples) {
        size_t from = client.count();
        std::vector<std::pair<int, Clock::time_point>> changed;
        for (size_t k = 0; k < 50 && k < boards.size(); k++) {
            int i = boards[(out.size() + k) % boards.size()];
            units[i]->set_inputs((uint8_t)(units[i]->state().inputs ^ 1));
            changed.push_back({i, Clock::now()});
        }
        for (auto &[i, at] : changed) {
            std::optional<Received> m = said(i, units[i]->state().inputs & 1, from);
            if (!m) {
                fprintf(stderr, "%s: unit %d's change never came\n", name, i);
                return false;
            }
            out.push_back(ms_since(at, m->at));
        }
    }
    return true;
}

} // namespace bench
