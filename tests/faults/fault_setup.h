// The native side of the fault matrix: the test network it runs in and
// how each row's fault is set on the simulated units. Used by the native
// matrix and by the wine driver, which sets the faults for the Windows run.
#ifndef KARVEL_TESTS_FAULTS_FAULT_SETUP_H
#define KARVEL_TESTS_FAULTS_FAULT_SETUP_H

#include <string>

#include "fault_rows.h"
#include "unit.h"

namespace karvel_faults {

// Unit A takes the pin-control calls and the searches; unit B is the one
// given a new address (its network holds a neighbour entry for it, so
// that the unit takes the address from the host's first packets).
struct Units {
    karvel_sim::Unit *a = nullptr;
    karvel_sim::Unit *b = nullptr;
};

// Every unit healthy again, with the relays the rows expect (0x2A).
void clear_faults(const Units &units);

// Sets the row's fault (after clear_faults).
void set_fault(const FaultRow &row, const Units &units);

// The row of that name, or nullptr.
const FaultRow *find_row(const std::string &name);

} // namespace karvel_faults

#endif
