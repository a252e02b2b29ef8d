/*
 * Converts between UTF-8 and UTF-16, writes numbers as text and reads numbers that were typed. The
 * writers format into a small ASCII buffer and widen it with Ascii_Text. The readers give no value
 * for a text they cannot take whole, which lets the handlers log the refusal; a whole number is
 * read with Real_Value followed by Rounded_Within. Nothing is kept between calls.
 */
#include "text.h"

#include <math.h>
#include <stdio.h>

#include <charconv>

Text From_Utf8(std::string_view utf8) {
    Text out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
        // further bytes. E3 81 82 starts as 3, becomes 0xC1 and ends as 0x3042.
        uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
        size_t j = i + 1;
        for (; j < utf8.size() && j <= i + static_cast<size_t>(extra); j++) code = (code << 6) | (utf8[j] & 0x3F);
        i = j;
        if (code >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: 0x1F600 leaves 0xF600, whose upper bits
            // give D83D and whose lower ten give DE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::string To_Utf8(const Text &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size()) {
            // The ++i uses up the second half of the pair here, so the loop does not write it
            // again as a character of its own.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

static Text Ascii_Text(const char *ascii) {
    Text out;
    for (; *ascii; ascii++) out += static_cast<char16_t>(*ascii);
    return out;
}

Text Decimal_Text(int64_t value) {
    char buffer[24];
    snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    return Ascii_Text(buffer);
}

Text Hex_Text(uint32_t value) {
    char buffer[12];
    snprintf(buffer, sizeof buffer, "%lX", static_cast<unsigned long>(value));
    return Ascii_Text(buffer);
}

static int Hex_Digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

std::optional<int32_t> Hex_Value(const Text &text) {
    uint32_t value = 0;
    int significant = 0;
    for (char16_t c : text) {
        int digit = Hex_Digit(c);
        if (digit < 0) return std::nullopt;
        // Leading zeros do not count towards the eight digits, so 0000000FF is accepted and
        // 1FFFFFFFF is not. Once a digit other than 0 is in, value stays above 0 and later zeros
        // count.
        if (value == 0 && digit == 0) continue;
        if (++significant > 8) return std::nullopt;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return static_cast<int32_t>(value);
}

std::optional<double> Real_Value(const Text &text) {
    // Digits, one point, one exponent; from_chars reads it without regard
    // to the process's locale.
    std::string ascii;
    size_t i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        // A leading plus is checked but not copied, because from_chars does not accept one there.
        if (text[i] == u'-') ascii += '-';
        i++;
    }
    bool digits = false, point = false, exponent = false;
    for (; i < text.size(); i++) {
        char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            digits = true;
        } else if (c == u'.' && !point && !exponent) {
            point = true;
        } else if ((c == u'e' || c == u'E') && digits && !exponent) {
            exponent = true;
            ascii += 'e';
            if (i + 1 < text.size() && (text[i + 1] == u'+' || text[i + 1] == u'-'))
                ascii += static_cast<char>(text[++i]);
            if (i + 1 >= text.size()) return std::nullopt;
            // The e is already written, in lower case and with its sign if there is one, so the
            // append at the end of the loop must be skipped.
            continue;
        } else {
            return std::nullopt;
        }
        ascii += static_cast<char>(c);
    }
    // Refuses an empty text, a lone sign and a lone point.
    if (!digits) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // The whole text must be used up, and a value out of range, such as 1e999, is refused as well.
    if (error != std::errc() || end != ascii.data() + ascii.size() || !isfinite(value)) return std::nullopt;
    return value;
}

std::optional<int64_t> Rounded_Within(double value, int64_t low, int64_t high) {
    double rounded = nearbyint(value);
    // Written as a negation so that NaN, which fails both comparisons, is refused too. The test
    // comes before the cast, which would be undefined for a value that int64_t cannot hold.
    if (!(rounded >= static_cast<double>(low) && rounded <= static_cast<double>(high))) return std::nullopt;
    return static_cast<int64_t>(rounded);
}

Text Fixed2_Text(double value) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.2f", value);
    return Ascii_Text(buffer);
}

Text General_Text(double value) {
    char buffer[64];
    // Zero has no sign in this form: 0 divided by a negative count is 0.
    snprintf(buffer, sizeof buffer, "%.15g", value == 0 ? 0.0 : value);
    return Ascii_Text(buffer);
}
