// Test networks with simulated units for the addressing tests: units are
// added before the library is opened, and a test ends with every socket
// that the library opened closed again.
#ifndef KARVEL_TESTS_ADDRESSING_SIM_FIXTURE_H
#define KARVEL_TESTS_ADDRESSING_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "fd_count.h"
#include "karvel.h"
#include "testnet.h"
#include "unit.h"

class SimNetTest : public testing::Test {
protected:
    void SetUp() override { descriptors_ = open_descriptor_count(); }

    void TearDown() override {
        EXPECT_NE(SessionState, STATE_STREAM);
        EXPECT_NE(SessionState, STATE_DATAGRAM);
        for (auto &unit : units_) unit->stop();
        Dv_Close();
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "a socket was left open";
    }

    int network(const std::string &client_cidr) {
        int n = net_.add_network(client_cidr);
        EXPECT_GE(n, 0) << net_.last_error();
        return n;
    }

    // A running unit in a namespace of its own on `network`.
    karvel_sim::Unit &unit(int network, const std::string &ip, const std::string &mac) {
        std::string ns = net_.add_unit(network, ip, mac);
        EXPECT_FALSE(ns.empty()) << net_.last_error();
        units_.push_back(std::make_unique<karvel_sim::Unit>(ip, mac, ns));
        std::string error;
        EXPECT_TRUE(units_.back()->start(&error)) << error;
        return *units_.back();
    }

    static long long elapsed_ms(std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    }

    karvel_sim::TestNet net_;

private:
    std::vector<std::unique_ptr<karvel_sim::Unit>> units_;
    int descriptors_ = 0;
};

#endif
