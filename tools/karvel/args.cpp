/*
 * Turns argument text into values, or into a sentence that says what is wrong with it. The number
 * and interval checks run the parser of the same form and only word its failure, so a check
 * accepts what its parser accepts. The output settings reuse the number and channel checks. No
 * state is kept between calls, so their order does not matter.
 */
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
    // The length test comes first because text[2] is read next. That separator is then required at
    // 5, 8, 11 and 14 too, so a mix of '-' and ':' is refused.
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

bool parse_interval_ms(const std::string &text, long lo_ms, long hi_ms, long *ms) {
    std::string number = text;
    double scale = 1;
    // "ms" is tested before "s" because "500ms" ends in both; taken as seconds it would leave
    // "500m" and be refused.
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
        number.resize(number.size() - 2);
    } else if (number.size() > 1 && number.back() == 's') {
        number.pop_back();
        scale = 1000;
    }
    // strtod by itself would also take leading blanks, a sign, "inf" or "nan"; the digit test
    // shuts these out.
    if (number.empty() || !isdigit((unsigned char)number[0])) return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(number.c_str(), &end) * scale;
    // The range test must come before the cast to long below. "0.5s" gives 0.5 * 1000 = 500.
    if (errno || *end || !isfinite(v) || v < (double)lo_ms || v > (double)hi_ms) return false;
    // Milliseconds are whole: "0.5ms" is not a thing a pause can keep.
    if (v != floor(v)) return false;
    *ms = (long)v;
    return true;
}

std::string check_interval(const std::string &text, long lo_ms, long hi_ms) {
    long ms = 0;
    if (parse_interval_ms(text, lo_ms, hi_ms, &ms)) return "";
    return "\"" + text + "\" is not an interval from " + std::to_string(lo_ms) + " ms to " +
           std::to_string(hi_ms / 1000) + " s: milliseconds (500 or 500ms) or seconds (2s, 0.5s)";
}

std::string check_channel(const std::string &text) {
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '7') return "";
    return "\"" + text + "\" is not a channel number from 1 to 7";
}

std::string check_output_values(const std::vector<std::string> &texts, int *value, int *set, int *clear) {
    *value = -1;
    *set = *clear = 0;
    // A lone "3=on" is a setting and goes to the loop; *value then stays -1, which tells the two
    // forms apart.
    if (texts.size() == 1 && texts[0].find('=') == std::string::npos) {
        long v = 0;
        if (!parse_number(texts[0], 0, 127, &v)) return check_number(texts[0], 0, 127);
        *value = (int)v;
        return "";
    }
    for (const std::string &text : texts) {
        size_t equals = text.find('=');
        std::string channel = text.substr(0, equals == std::string::npos ? text.size() : equals);
        std::string level = equals == std::string::npos ? "" : text.substr(equals + 1);
        if (equals == std::string::npos || !check_channel(channel).empty() || (level != "on" && level != "off"))
            return "\"" + text + "\" is neither a VALUE (one, 0 to 127) nor CHANNEL=on|off with a channel 1 to 7";
        // "1=on" with "3=off" gives *set 1 and *clear 4.
        int bit = 1 << (channel[0] - '1');
        // Both masks are tested, so "3=on" with "3=off" is refused like a plain repeat.
        if ((*set | *clear) & bit) return "channel " + channel + " is given twice";
        *(level == "on" ? set : clear) |= bit;
    }
    return "";
}

} // namespace tool
