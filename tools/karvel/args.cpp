#include "args.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include "number_text.h"

namespace tool {

bool parse_number(const std::string &text, long lo, long hi, long *value) {
    return karvel_text::parse_number(text, lo, hi, value);
}

std::string check_number(const std::string &text, long lo, long hi) {
    long v = 0;
    if (parse_number(text, lo, hi, &v)) return "";
    return "\"" + text + "\" is not a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
           " (decimal, or hexadecimal with 0x)";
}

std::string check_ip(const std::string &text) {
    in_addr address;
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) return "";
    return "\"" + text + "\" is not an IPv4 address such as 192.168.1.10";
}

std::string check_mac(const std::string &text) {
    bool good = text.size() == 17 && (text[2] == '-' || text[2] == ':');
    for (size_t i = 0; good && i < text.size(); i++)
        good = i % 3 == 2 ? text[i] == text[2] : isxdigit((unsigned char)text[i]) != 0;
    if (good) return "";
    return "\"" + text + "\" is not a MAC address such as 00-20-4A-E0-57-57";
}

std::string upper_mac(const std::string &text) {
    std::string upper = text;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    return upper;
}

std::string check_seconds(const std::string &text, double hi) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    if (!text.empty() && !errno && !*end && isfinite(v) && v > 0 && v <= hi) return "";
    return "\"" + text + "\" is not a number of seconds above 0 and at most " + std::to_string((int)hi);
}

} // namespace tool
