// Ctrl-C (and SIGTERM, SIGHUP, SIGPIPE) for a tool whose library calls
// block: the signal only sets a flag; the call in progress runs to its
// bound (at most 5 s per wait), then the command stops and the library is
// closed.
#ifndef KARVEL_TOOL_INTERRUPT_H
#define KARVEL_TOOL_INTERRUPT_H

namespace tool {

void catch_interrupts();
bool interrupted();

// Sleeps for seconds; false when an interrupt came first or meanwhile.
bool pause_unless_interrupted(double seconds);

} // namespace tool

#endif
