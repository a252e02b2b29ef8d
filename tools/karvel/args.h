// Checks of the tool's arguments, made before the library is opened, so
// that a bad argument sends nothing. Each returns "" when the text is
// good, else what is wrong with it (CLI11 validator convention).
#ifndef KARVEL_TOOL_ARGS_H
#define KARVEL_TOOL_ARGS_H

#include <string>
#include <vector>

namespace tool {

// A number in decimal or with 0x in hexadecimal, within [lo, hi]; the
// grammar is the simulator's too (number_text.h).
bool parse_number(const std::string &text, long lo, long hi, long *value);
std::string check_number(const std::string &text, long lo, long hi);

// An IPv4 address in dotted-decimal form.
std::string check_ip(const std::string &text);

// Six pairs of hexadecimal digits joined by five '-' or five ':'; either
// letter case (the library takes upper case: see upper_mac).
std::string check_mac(const std::string &text);
std::string upper_mac(const std::string &text);

// An interval: milliseconds, plain ("500") or with "ms" ("500ms"), or
// seconds with "s" ("2s", "0.5s"), within [lo_ms, hi_ms].
bool parse_interval_ms(const std::string &text, long lo_ms, long hi_ms, long *ms);
std::string check_interval(const std::string &text, long lo_ms, long hi_ms);

// A channel number, 1 to 7.
std::string check_channel(const std::string &text);

// What `output` takes: one VALUE, or CHANNEL=on|off settings, each channel
// at most once. On success *set and *clear hold the bits to change.
std::string check_output_values(const std::vector<std::string> &texts, int *value, int *set, int *clear);

} // namespace tool

#endif
