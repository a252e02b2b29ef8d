// Checks of the tool's arguments, made before the library is opened, so
// that a bad argument sends nothing. Each returns "" when the text is
// good, else what is wrong with it (CLI11 validator convention).
#ifndef KARVEL_TOOL_ARGS_H
#define KARVEL_TOOL_ARGS_H

#include <string>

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

// A number of seconds, positive, with a fraction allowed.
std::string check_seconds(const std::string &text, double hi);

} // namespace tool

#endif
