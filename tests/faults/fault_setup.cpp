/*
 * Puts one row's fault on the simulated pair and takes it off again. A row is looked up by name,
 * both units are reset, and then the row's fault kind picks a single setter on one unit. Setting a
 * fault removes no earlier one, so skipping the reset would let faults from different rows add up.
 */
#include "fault_setup.h"

using karvel_sim::DiscoveryFault;
using karvel_sim::PinFault;
using karvel_sim::Probe;
using karvel_sim::SetupFault;

namespace karvel_faults {

void clear_faults(const Units &units) {
    // Both pointers are dereferenced unchecked, though Units defaults them to null.
    for (karvel_sim::Unit *unit : {units.a, units.b}) {
        unit->clear_pin_fault();
        unit->clear_discovery_fault();
        unit->clear_setup_fault();
        unit->set_probe(Probe::refuse);
        // Binary 0101010: relays 2, 4 and 6 on.
        unit->set_outputs(0x2A);
    }
}

void set_fault(const FaultRow &row, const Units &units) {
    karvel_sim::Unit &a = *units.a, &b = *units.b;
    PinFault segments = PinFault::Segments({PART});
    // The row's amount changes meaning with the fault: milliseconds between segments here, lines
    // before closing for the setup cut.
    segments.segment_gap_ms = row.amount;
    SetupFault cut;
    cut.close_after_lines = row.amount;
    SetupFault closed;
    closed.no_listener = true;
    switch (row.fault) {
    // These rows change neither unit.
    case Fault::none:
    case Fault::silent_address:
    case Fault::foreign_only: break;
    case Fault::pin_silent: a.set_pin_fault(PinFault::Silent()); break;
    case Fault::pin_stall: a.set_pin_fault(PinFault::StallAfter(row.amount)); break;
    case Fault::pin_close: a.set_pin_fault(PinFault::CloseAfter(row.amount)); break;
    case Fault::pin_segments: a.set_pin_fault(segments); break;
    case Fault::pin_surplus: a.set_pin_fault(PinFault::Surplus(row.amount)); break;
    case Fault::pin_delay: a.set_pin_fault(PinFault::Delay(row.amount)); break;
    case Fault::pin_no_listener: a.set_pin_fault(PinFault::NoListener()); break;
    case Fault::discovery_silent: a.set_discovery_fault(DiscoveryFault::Silent()); break;
    case Fault::discovery_length: a.set_discovery_fault(DiscoveryFault::Length(row.amount)); break;
    case Fault::discovery_second: a.set_discovery_fault(DiscoveryFault::OtherFirst()); break;
    case Fault::setup_cut: b.set_setup_fault(cut); break;
    case Fault::setup_no_listener: b.set_setup_fault(closed); break;
    case Fault::probe_accept: b.set_probe(Probe::accept); break;
    case Fault::probe_silent: b.set_probe(Probe::silent); break;
    }
}

const FaultRow *find_row(const std::string &name) {
    // The first match wins, and the result points into the table itself, not to a copy.
    for (const FaultRow &row : fault_rows())
        if (name == row.name) return &row;
    return nullptr;
}

} // namespace karvel_faults
