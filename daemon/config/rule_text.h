// A [[rule]]'s two texts: `when` ("gate:1 single": a unit's input and
// what it does) and `do` ("yard:5 toggle", "yard:5 pulse 2000", "cover
// gate:gate open"), parsed into the engine's Rule.
#pragma once

#include <string>

#include <karvel/engine.hpp>

namespace karveld {

// "U:N rising | falling | change | single | double | long" into rule's
// unit, channel and when; false with why otherwise.
bool parse_rule_when(const std::string &text, karvel::engine::Rule &rule, std::string &why);
// "U:N on | off | toggle | pulse [MS] | follow | follow_inverted" or
// "cover U:C open | close | stop | toggle" into rule's target and action.
bool parse_rule_do(const std::string &text, karvel::engine::Rule &rule, std::string &why);

// "gate:1", "cover gate:gate": what a rule's side names, for messages.
std::string rule_input_name(const karvel::engine::Rule &rule);
std::string rule_target_name(const karvel::engine::Rule &rule);

} // namespace karveld
