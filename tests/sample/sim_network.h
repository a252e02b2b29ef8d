// The network of the sample program's defaults: the host at 192.168.1.1/24
// and a simulated unit at 192.168.1.10 with the hardware address
// 00-20-4A-E0-57-57, whose channels 1 to 3 are photocoupler inputs, 1 and 3
// of them on. The caller has entered a network namespace of its own.
#ifndef KARVEL_TESTS_SAMPLE_SIM_NETWORK_H
#define KARVEL_TESTS_SAMPLE_SIM_NETWORK_H

#include <stdio.h>

#include <functional>
#include <memory>
#include <string>

#include "testnet.h"
#include "unit.h"

struct SampleNetwork {
    karvel_sim::TestNet net;
    std::unique_ptr<karvel_sim::Unit> unit;

    // False and a message when the network or the unit can't be made; log
    // gets the unit's lines when given.
    bool start(std::string *error, std::function<void(const std::string &)> log = nullptr) {
        int n = net.add_network("192.168.1.1/24");
        if (n < 0) {
            *error = net.last_error();
            return false;
        }
        karvel_sim::UnitConfig config;
        config.ip = "192.168.1.10";
        config.photocouplers = 3;
        config.inputs = 0x05;
        config.log = std::move(log);
        unit = karvel_sim::start_unit(net, n, config, error);
        return unit != nullptr;
    }

    // For a program: enters a network namespace of its own first, and says
    // what failed on standard error.
    bool enter_and_start(std::function<void(const std::string &)> log = nullptr) {
        std::string error;
        if (!karvel_sim::enter_private_network(&error)) {
            fprintf(stderr, "cannot enter a private network: %s\n", error.c_str());
            return false;
        }
        if (!start(&error, std::move(log))) {
            fprintf(stderr, "cannot start the simulated unit: %s\n", error.c_str());
            return false;
        }
        return true;
    }
};

#endif
