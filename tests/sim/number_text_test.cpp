// The number grammar that karvel-sim and the karvel tool share: what it
// takes and what it refuses.
#include <gtest/gtest.h>

#include "number_text.h"

namespace {

TEST(NumberText, TakesDecimalAndHexadecimalOnly) {
    struct Case {
        const char *text;
        bool taken;
        long value;
    };
    const Case cases[] = {
        {"0", true, 0},      {"127", true, 127},  {"010", true, 10}, // no octal
        {"0x7F", true, 127}, {"0X7f", true, 127}, {"0x0", true, 0},   {"128", false, 0},
        {"0x80", false, 0},  {"", false, 0},      {"+5", false, 0},   {"-0", false, 0},
        {" 5", false, 0},    {"5 ", false, 0},    {"0x", false, 0},   {"0x+5", false, 0},
        {"0x 5", false, 0},  {"7a", false, 0},    {"0x1g", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        long v = -1;
        EXPECT_EQ(karvel_text::parse_number(c.text, 0, 127, &v), c.taken) << '"' << c.text << '"';
        if (c.taken) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    long v = -1;
    EXPECT_FALSE(karvel_text::parse_number(std::string("5\0", 2), 0, 127, &v)); // a NUL ends nothing
}

} // namespace
