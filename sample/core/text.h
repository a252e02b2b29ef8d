// Texts of the sample program: UTF-16, so that a length is a count of the
// characters that a text box shows, the same in every front-end.
#ifndef KARVEL_SAMPLE_TEXT_H
#define KARVEL_SAMPLE_TEXT_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

using Text = std::u16string;

Text From_Utf8(std::string_view utf8);
std::string To_Utf8(const Text &text);

// Signed decimal, as "-101" or "85".
Text Decimal_Text(int64_t value);
// Upper-case hexadecimal of all 32 bits, no leading zeros ("0" for zero).
Text Hex_Text(uint32_t value);

// A hexadecimal text of up to eight significant digits as a 32-bit value
// (two's complement above 7FFFFFFF); empty gives 0. Nothing otherwise.
std::optional<int32_t> Hex_Value(const Text &text);
// A plain real number: optional sign, digits with an optional fraction and
// exponent. Nothing for any other text.
std::optional<double> Real_Value(const Text &text);
// The nearest whole number, halves to the even one; nothing when that is
// outside [low, high].
std::optional<int64_t> Rounded_Within(double value, int64_t low, int64_t high);

// The pattern "#0.00": at least one digit, a point and two decimals.
Text Fixed2_Text(double value);
// The general form of a double: up to 15 significant digits.
Text General_Text(double value);

#endif
