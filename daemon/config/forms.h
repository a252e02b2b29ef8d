// The forms that the configuration's texts take, for the parser and the
// settings table (the listen addresses' are in config.h, for the rooms).
#pragma once

#include <string>

#include "config.h"

namespace karveld {

// A daemon's or a unit's id: 1 to 64 letters, digits, '_' or '-'.
bool valid_id(const std::string &id);
// Topic levels joined by '/', none empty, no wildcard.
bool valid_prefix(const std::string &prefix);
bool has_control(const std::string &text);
bool valid_ipv4(const std::string &ip);
// Six hex pairs joined by '-' or ':'; out: upper case, joined by '-'.
bool normalise_mac(const std::string &text, std::string &out);
bool parse_mqtt_url(const std::string &url, MqttSection &m, std::string &why);
// 127.0.0.0/8 or ::1.
bool loopback_address(const std::string &host);
// An http:// or https:// URL with a host.
bool valid_public_url(const std::string &url);
// http://LISTEN/, or "" for a wildcard listen address.
std::string default_public_url(const std::string &listen);

} // namespace karveld
