// MAC and IP text rules and the hexadecimal conversions.
#include <gtest/gtest.h>

#include <string.h>

#include "addressing/text.h"

// Checks the rules for hardware address and IP address text and the small hexadecimal helpers,
// with no network or session involved. Each address case pairs a text with the expected result,
// and one parameterized test runs them all, checking the output bytes as well as the result. Null
// is tested apart, because there the output must stay as it was instead of being zeroed.
struct MacCase {
    const char *text;
    int result;
};

// Quotes make an empty text or a trailing blank visible in a failure message.
std::ostream &operator<<(std::ostream &out, const MacCase &c) { return out << '"' << c.text << '"'; }

class MacTextTest : public testing::TestWithParam<MacCase> {};

TEST_P(MacTextTest, ParsesOrRejects) {
    unsigned char mac[6];
    // Filled with a value that is neither expected nor zero, so a parse that writes nothing fails
    // the comparison below.
    memset(mac, 0xAA, sizeof mac);
    const MacCase &c = GetParam();
    ASSERT_EQ(Mac_Text_Parse(c.text, mac), c.result) << c.text;
    const unsigned char expected[6] = {0x00, 0x20, 0x4A, 0xE0, 0x57, 0x5F};
    const unsigned char zero[6] = {0};
    EXPECT_EQ(memcmp(mac, c.result == 0 ? expected : zero, 6), 0);
}

// Accepted texts have 17 characters, uppercase digits and one kind of separator throughout; the
// cases include texts of 16 and 18 characters.
INSTANTIATE_TEST_SUITE_P(Texts, MacTextTest,
                         testing::Values(MacCase{"00-20-4A-E0-57-5F", 0}, MacCase{"00:20:4A:E0:57:5F", 0},
                                         MacCase{"00-20:4A-E0-57-5F", -1}, MacCase{"00.20.4A.E0.57.5F", -1},
                                         MacCase{"00 20 4A E0 57 5F", -1}, MacCase{"00-20-4a-E0-57-5F", -1},
                                         MacCase{"00-20-4A-E0-57-5f", -1}, MacCase{"00-20-4A-E0-57-5", -1},
                                         MacCase{"00-20-4A-E0-57-5F ", -1}, MacCase{"", -1},
                                         MacCase{"0G-20-4A-E0-57-5F", -1}, MacCase{"00-20-4A-E0-57:5F", -1},
                                         // the characters next to the digits and letters
                                         MacCase{"0/-20-4A-E0-57-5F", -1}, MacCase{"00-20-4@-E0-57-5F", -1},
                                         MacCase{"00-20-4A-E0-57-5:", -1}, MacCase{"00-20-4A-E0-57-`F", -1}));

TEST(MacText, AbsentTextLeavesOutputAlone) {
    unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Mac_Text_Parse(nullptr, mac), -1);
    const unsigned char same[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(memcmp(mac, same, 6), 0);
}

TEST(MacText, ShortTextIsNotReadPastItsEnd) {
    // A 3-byte allocation: the check must stop at the terminator.
    char *text = new char[3]{'0', '0', 0};
    unsigned char mac[6];
    EXPECT_EQ(Mac_Text_Parse(text, mac), -1);
    delete[] text;
}

// The check looks at characters and length, not at whether the text is a usable address: 16
// characters pass, 17 fail, and uppercase F passes where lowercase a does not.
TEST(IpText, Rules) {
    struct {
        const char *text;
        int result;
    } cases[] = {
        {"192.168.1.10", 0},
        {"1234567890123.56", 0},
        {"1234567890123.567", -1},
        {"", -1},
        {nullptr, -1},
        {"FFF.FFF.FFF.FFF", 0},
        {"1.2.3.4.5.6", 0},
        {"192.168.1.a", -1},
        {"192.168.1.10 ", -1},
        {"host-1", -1},
        {"1:2", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(Ip_Text_Check(c.text), c.result) << (c.text ? c.text : "(null)");
}

TEST(Hex, Conversions) {
    // The third byte is a guard: the conversion writes two characters and no terminator.
    char out[3] = {0, 0, 'x'};
    Hex_Byte_Chars(out, 0x0A);
    EXPECT_EQ(std::string(out, 2), "0A");
    Hex_Byte_Chars(out, 0xFF);
    EXPECT_EQ(std::string(out, 2), "FF");
    EXPECT_EQ(out[2], 'x');
    // The result is a verdict, not the digit's value: F gives 0, not 15.
    EXPECT_EQ(Hex_Digit_Check('a'), 99);
    EXPECT_EQ(Hex_Digit_Check('F'), 0);
    EXPECT_EQ(Hex_Pair_Value("E0"), 0xE0);
    EXPECT_EQ(Hex_Nibble_Char(11), 'B');
}
