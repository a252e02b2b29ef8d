// The test network around a Windows test program, as the native driver
// (wine_run.cpp) passes it in options that win_main.cpp takes.
#ifndef KARVEL_TESTS_WINDOWS_DRIVER_SETTING_H
#define KARVEL_TESTS_WINDOWS_DRIVER_SETTING_H

#include <string>

namespace karvel_win {

// What the driver built around the program (empty when not given).
struct Setting {
    std::string unit_ip;      // the simulated unit that the tests drive
    std::string unit_mac;     // its hardware address, with '-'
    std::string spare_mac;    // a second unit, the one that gets a new address
    std::string new_ip;       // that new address, unused so far
    std::string silent_ip;    // an address on the test network that never answers
    std::string broadcast;    // the test network's broadcast address
    std::string control_port; // where the driver sets faults (fault_control.h)
};
const Setting &setting();

} // namespace karvel_win

#endif
