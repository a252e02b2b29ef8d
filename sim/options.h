// karvel-sim's command line: the program's options and, after each
// --unit, that unit's own. The unit options are one table, from which both
// the parser and the "Unit options" help are made. The parser is written by
// hand because an option belongs to the --unit before it.
#ifndef KARVEL_SIM_OPTIONS_H
#define KARVEL_SIM_OPTIONS_H

#include <stdio.h>

#include <string>
#include <vector>

#include "unit.h"

namespace karvel_sim {

struct UnitOptions {
    UnitConfig cfg;
    bool pin_fault_set = false, pin_next_set = false, disc_fault_set = false, setup_fault_set = false;
    PinFault pin_fault, pin_next;
    DiscoveryFault disc_fault;
    SetupFault setup_fault;
    Probe probe = Probe::refuse;
};

struct Config {
    std::vector<UnitOptions> units;
    bool stdin_control = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// The command line into config; false and a message on the first bad option.
bool parse_config(int argc, char **argv, Config *config, std::string *error);
void print_help(FILE *out);

} // namespace karvel_sim

#endif
