// The number grammar of the command lines of karvel and karvel-sim, so that
// both take and refuse the same texts: decimal digits, or hexadecimal ones
// after 0x or 0X, and nothing else (no sign, no space; a leading 0 is no
// octal prefix). Header-only and free of the library, since the simulator
// must not include it.
#ifndef KARVEL_COMMON_NUMBER_TEXT_H
#define KARVEL_COMMON_NUMBER_TEXT_H

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <string>

namespace karvel_text {

// The number that text spells, when it is within [lo, hi].
inline bool parse_number(const std::string &text, long lo, long hi, long *value) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t first = hex ? 2 : 0;
    if (first == text.size()) return false;
    for (size_t i = first; i < text.size(); i++) {
        int c = (unsigned char)text[i];
        if (!(hex ? isxdigit(c) : isdigit(c))) return false;
    }
    errno = 0;
    long v = strtol(text.c_str() + first, nullptr, hex ? 16 : 10);
    if (errno || v < lo || v > hi) return false;
    *value = v;
    return true;
}

} // namespace karvel_text

#endif
