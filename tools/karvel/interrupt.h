// Ctrl-C (and SIGTERM, SIGHUP, SIGPIPE) for a tool whose library calls
// block: the signal sets a flag; the call in progress runs to its bound
// (at most 5 s per wait), then the command stops and the library is
// closed. During a call (see Waiting) the first Ctrl-C says at once what
// the tool waits for, and a second one ends the tool at once.
#ifndef KARVEL_TOOL_INTERRUPT_H
#define KARVEL_TOOL_INTERRUPT_H

#include <string>

namespace tool {

void catch_interrupts();
bool interrupted();

// Sleeps for seconds; false when an interrupt came first or meanwhile.
bool pause_unless_interrupted(double seconds);

// A library call under way, for the lines Ctrl-C prints: what, such as
// "the search, at most 5.1 s on each network". A call that must not be
// cut short (an address assignment's dialogue) is not ended by a second
// Ctrl-C, which then says why the tool waits.
class Waiting {
public:
    explicit Waiting(const std::string &what, bool must_finish = false);
    ~Waiting();
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    std::string what_;
};

} // namespace tool

#endif
