// karvel-sim's standard output and the commands it takes on standard
// input. Lines go out whole, from any thread.
#ifndef KARVEL_SIM_COMMANDS_H
#define KARVEL_SIM_COMMANDS_H

#include <memory>
#include <string>
#include <vector>

#include "unit.h"

namespace karvel_sim {

void say(const std::string &line);
// "error: what", and the exit status becomes 3 (see command_error_seen).
void say_error(const std::string &what);
// A unit's log line: held back until the ready line has gone out.
void unit_says(const std::string &line);
// The ready line, then the lines held back for it.
void say_ready(const std::string &ready);
// Whether a malformed command was met, so that a script learns of it.
bool command_error_seen();

// One command line for the units; false for quit.
bool run_command_line(const std::string &text, std::vector<std::unique_ptr<Unit>> &units);

} // namespace karvel_sim

#endif
