// MAC text: six uppercase hexadecimal pairs joined by five '-' or five
// ':'. IP text: 1 to 16 characters of digits, 'A' to 'F' and '.', a
// coarse filter ahead of the real conversion.
#include "text.h"

int Hex_Digit_Check(char ch) {
    return ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) ? HEX_DIGIT : NOT_HEX_DIGIT;
}

// Right only for characters Hex_Digit_Check accepts: 'B' gives 66 - 65 + 10 = 11, but a lowercase
// 'b' would give 43.
static int digit_value(char ch) { return ch <= '9' ? ch - '0' : ch - 'A' + 10; }

unsigned char Hex_Pair_Value(const char *pair) {
    return (unsigned char)(digit_value(pair[0]) * 16 + digit_value(pair[1]));
}

// 55 is 'A' - 10, so 10 gives 'A' and 15 gives 'F'.
char Hex_Nibble_Char(int value) { return (char)(value < 10 ? '0' + value : value + 55); }

void Hex_Byte_Chars(char *out, unsigned char byte) {
    out[0] = Hex_Nibble_Char(byte >> 4);
    out[1] = Hex_Nibble_Char(byte & 0x0F);
}

int Mac_Text_Parse(const char *text, unsigned char mac[6]) {
    if (!text) return TEXT_INVALID;
    // From here on a rejected text leaves mac all zero; a null one leaves it untouched.
    for (int k = 0; k < 6; k++) mac[k] = 0;
    // Ruling out an early NUL first keeps the fixed-index reads below inside the text.
    for (int i = 0; i < MAC_TEXT_LENGTH; i++)
        if (text[i] == 0) return TEXT_INVALID;
    if (text[MAC_TEXT_LENGTH] != 0) return TEXT_INVALID;
    char separator = text[2];
    if (separator != '-' && separator != ':') return TEXT_INVALID;
    for (int k = 1; k < 5; k++)
        if (text[2 + 3 * k] != separator) return TEXT_INVALID;
    for (int k = 0; k < 6; k++)
        if (Hex_Digit_Check(text[3 * k]) != HEX_DIGIT || Hex_Digit_Check(text[3 * k + 1]) != HEX_DIGIT)
            return TEXT_INVALID;
    for (int k = 0; k < 6; k++) mac[k] = Hex_Pair_Value(text + 3 * k);
    return TEXT_VALID;
}

int Ip_Text_Check(const char *text) {
    if (!text || text[0] == 0) return TEXT_INVALID;
    for (int i = 0; text[i] != 0; i++) {
        // A 16th character passes and a 17th fails, so an accepted text needs at most 17 bytes
        // with its NUL, which fits TargetAddress.
        if (i == IP_TEXT_MAX) return TEXT_INVALID;
        if (Hex_Digit_Check(text[i]) != HEX_DIGIT && text[i] != '.') return TEXT_INVALID;
    }
    return TEXT_VALID;
}
