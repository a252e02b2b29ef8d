// Rules for MAC and IP text, and the hexadecimal character conversions.
#ifndef KARVEL_ADDRESSING_TEXT_H
#define KARVEL_ADDRESSING_TEXT_H

#define MAC_TEXT_LENGTH 17
#define IP_TEXT_MAX 16

// What the checks give: the two text rules valid or invalid, and
// Hex_Digit_Check whether a character is an uppercase hexadecimal digit.
enum { TEXT_VALID = 0, TEXT_INVALID = -1 };
enum { HEX_DIGIT = 0, NOT_HEX_DIGIT = 99 };

int Mac_Text_Parse(const char *text, unsigned char mac[6]);
int Ip_Text_Check(const char *text);
int Hex_Digit_Check(char ch);
unsigned char Hex_Pair_Value(const char *pair);
char Hex_Nibble_Char(int value);
void Hex_Byte_Chars(char *out, unsigned char byte);

#endif
