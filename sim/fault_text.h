// The texts of karvel-sim's faults and probe modes, as its options and its
// commands on standard input take them ("stall=40,delay=100").
#ifndef KARVEL_SIM_FAULT_TEXT_H
#define KARVEL_SIM_FAULT_TEXT_H

#include <string>

#include "unit.h"

namespace karvel_sim {

// Each is false, with what is wrong in error, for a text it does not take.
bool parse_pin_fault(const std::string &text, PinFault *fault, std::string *error);
bool parse_discovery_fault(const std::string &text, DiscoveryFault *fault, std::string *error);
bool parse_setup_fault(const std::string &text, SetupFault *fault, std::string *error);
bool parse_probe(const std::string &text, Probe *probe); // refuse, accept, silent

} // namespace karvel_sim

#endif
