// What the tool prints: results as text or as one JSON object per line
// on standard output, failures on standard error prefixed with the
// program's name, and the exit status that scripts read.
#ifndef KARVEL_TOOL_REPORT_H
#define KARVEL_TOOL_REPORT_H

#include <nlohmann/json.hpp>
#include <string>

#include "karvel.hpp"

namespace tool {

using nlohmann::json;

extern const char *const PROGRAM;

enum Exit { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_INTERRUPTED = 130 };

struct Options {
    bool json = false;
};

// 0 for success, 2 for an argument the library refused (it sends nothing
// then), 1 for every other failure.
int exit_status(int result);

// Adds "result" and "result_name" (and "description" for a failure).
void add_result(json &object, int result);

// The object with result 0 added, or with "interrupted": true as well for
// a command that Ctrl-C ended part-way after what it did had succeeded.
json succeeded(json object);
json interrupted_result(json object);

void print_json(const json &object);

// "karvel: WHAT: -101 ERR_TIMEOUT_ONCONNECTION: <description>." on
// standard error, then the hint that says what to do, if any; with --json
// the object, with its result (and "hint"), on standard output too.
// Returns the exit status.
int fail(const Options &options, json object, const std::string &what, int result, const std::string &hint = "");

// What to do about a failed exchange with the unit at an IP address, or "".
std::string pin_hint(int result);

// The exit status after Ctrl-C ended a command part-way.
int report_interrupted();

// After a call that failed and was reported with status: the status, or
// that of an interrupt when Ctrl-C came during the call.
int failed_or_interrupted(int status);

std::string hex_byte(int value);

// The first count channels of a read (all seven by default) as a table,
// or as JSON fields.
void print_channels(const karvel::io_state &state, size_t count = 7);
void add_channels(json &object, const karvel::io_state &state, size_t count = 7);

} // namespace tool

#endif
