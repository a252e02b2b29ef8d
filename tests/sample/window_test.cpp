// The window's behaviour that needs no library: the load, the MAC key
// filter, DataDisp, the printed address steps and the readings of numbers.
#include <gtest/gtest.h>

#include <limits.h>

#include "fake_form.h"
#include "pelmo.h"

namespace {

// Tests the window logic without a real window: each fixture test gets a new fake form and a Pelmo
// bound to it, calls a handler or DataDisp directly, and reads the texts, colours and log lines
// that the form recorded. The library object names a file that is not loaded, which is enough
// because the handlers called here make their output from their arguments and the form's texts.
// The tests outside the fixture call plain functions for key filtering, number reading, label
// widths and elapsed time, and need no form.
class Window : public testing::Test {
protected:
    FakeForm form;
    DLL_Karvel dll{"libKarvel-not-loaded.so"};
    // Takes form and dll at construction, so it must stay declared after both.
    Pelmo pelmo{form, dll};

    // Checks one channel's row across three control arrays. Text10 serves twice: index k holds the
    // data bit and index 8 + k the status, so row 2 reads Text10_2 and Text10_10. The trace puts
    // the row's number into a failure message.
    void expect_row(int k, const char *data, const char *word, Color color, const char *status, const char *kind) {
        SCOPED_TRACE("row " + std::to_string(k));
        EXPECT_EQ(form.utf8("Text10", k), data);
        EXPECT_EQ(form.utf8("Label15", k), word);
        EXPECT_EQ(form.colors[Object_Name("Label15", k)], color);
        EXPECT_EQ(form.utf8("Text10", 8 + k), status);
        EXPECT_EQ(form.utf8("Label14", k), kind);
    }
};

TEST_F(Window, LoadFillsTheHiddenNetmaskList) {
    pelmo.Form_Load();
    EXPECT_EQ(form.list_items, (std::vector<Text>{u"255.255.255.0", u"255.255.0.0", u"255.0.0.0"}));
    EXPECT_EQ(form.list_index, 0);
    EXPECT_TRUE(form.log.value.empty());
}

TEST_F(Window, TimerTicksWhileEnabledWithAnIntervalAboveZero) {
    form.set_timer_interval(500);
    // The interval alone starts nothing. ticks_every stays 0 until the timer is enabled as well,
    // and the set interval is remembered for that moment.
    EXPECT_EQ(form.ticks_every, 0);
    form.set_timer_enabled(true);
    EXPECT_EQ(form.ticks_every, 500);
    form.set_timer_interval(0);
    EXPECT_EQ(form.ticks_every, 0);
    EXPECT_TRUE(form.timer_enabled());
    form.set_timer_interval(250);
    form.set_timer_enabled(false);
    EXPECT_EQ(form.ticks_every, 0);
}

// Compares the filter with the rule written out again for each code below 0x3100, which takes in
// ASCII, control codes and kana. A result of 0 means that the key is dropped.
TEST(MacKeyFilter, PassesHexDigitsHyphenAndBackspaceAndRaisesLowerCase) {
    for (char16_t c = 0; c < 0x3100; c++) {
        char16_t expected = 0;
        if (c == 8 || c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) expected = c;
        // Lower and upper case lie 32 apart in ASCII: 'a' is 97 and 'A' is 65.
        if (c >= u'a' && c <= u'f') expected = static_cast<char16_t>(c - 32);
        EXPECT_EQ(Mac_Key_Filter(c), expected) << static_cast<int>(c);
    }
    EXPECT_EQ(Mac_Key_Filter(u'a'), u'A');
    EXPECT_EQ(Mac_Key_Filter(u':'), 0);
    EXPECT_EQ(Mac_Key_Filter(u'g'), 0);
    EXPECT_EQ(Mac_Key_Filter(u'\r'), 0);
}

const char ON[] = "オン", OFF[] = "オフ", PHOTO[] = "ﾌｫﾄｶﾌﾟﾗ", RELAY[] = "ﾘﾚｰ接点";

// 0x55 is binary 01010101, so the even rows are on and the odd ones off. The box shows the value
// in hexadecimal and the log shows the same value in decimal, 85.
TEST_F(Window, DataDispOfAlternateBitsAndStatusZero) {
    pelmo.DataDisp(0x55, 0);
    EXPECT_EQ(form.utf8("Text8"), "55");
    EXPECT_EQ(form.utf8("Text9"), "0");
    EXPECT_EQ(form.log.lines(), std::vector<std::string>{"受信データ = 85, 受信ステータス = 0"});
    for (int k = 0; k < 7; k++) {
        bool on = k % 2 == 0;
        expect_row(k, on ? "1" : "0", on ? ON : OFF, on ? RED : WHITE, "0", RELAY);
    }
}

// 0x1FF is 511: Text8 takes just the low byte, FF, while the log keeps the whole number. Status
// 127 has bits 0 to 6 set, which makes all seven rows photocouplers.
TEST_F(Window, DataDispOfNineBitsShowsTheLowByteAndLogsTheWholeValue) {
    pelmo.DataDisp(0x1FF, 127);
    EXPECT_EQ(form.utf8("Text8"), "FF");
    EXPECT_EQ(form.utf8("Text9"), "7F");
    EXPECT_EQ(form.log.lines(), std::vector<std::string>{"受信データ = 511, 受信ステータス = 127"});
    for (int k = 0; k < 7; k++) expect_row(k, "1", ON, RED, "1", PHOTO);
}

// Status 7 sets bits 0 to 2, so the first three rows differ from the rest. A status of -1 is not
// read as a bit mask, though all its bits are set: the rows show "-1" and the relay text.
TEST_F(Window, DataDispOfStatusSevenAndMinusOne) {
    pelmo.DataDisp(0, 7);
    EXPECT_EQ(form.utf8("Text9"), "7");
    for (int k = 0; k < 7; k++) expect_row(k, "0", OFF, WHITE, k < 3 ? "1" : "0", k < 3 ? PHOTO : RELAY);
    // The second call on the same form also shows that the rows left by status 7 are overwritten.
    pelmo.DataDisp(0, -1);
    EXPECT_EQ(form.utf8("Text9"), "FFFFFFFF");
    for (int k = 0; k < 7; k++) expect_row(k, "0", OFF, WHITE, "-1", RELAY);
}

TEST_F(Window, DataDispLeavesRowSevenAlone) {
    // Bit 7 is set in both values, so a loop that ran one row too far would change the texts
    // checked here.
    pelmo.DataDisp(0xFF, 0xFF);
    EXPECT_EQ(form.utf8("Text10", 7), "-");
    EXPECT_EQ(form.utf8("Text10", 15), "-");
    EXPECT_EQ(form.utf8("Label15", 7), "---");
    EXPECT_EQ(form.utf8("Label14", 7), "-------");
    // A count of 0 means that no colour was ever set for this label, not that it was set to a
    // default.
    EXPECT_EQ(form.colors.count("Label15_7"), 0u);
}

TEST_F(Window, Command3ReplacesTheLogWithTheTwentyAddressSteps) {
    // This earlier line must be gone afterwards, since the steps replace the log and do not follow
    // it. The two addresses below have to reappear in the arp and telnet lines.
    form.log.value = u"earlier\r\n";
    form.texts["Text5"] = u"192.168.1.77";
    form.texts["Text4"] = u"00-20-4A-00-00-01";
    pelmo.Command3_Click();
    const std::vector<std::string> expected = {
        "-------------------------------",
        "新しいＩＰアドレスの設定方法",
        "　コマンドプロンプトを起動します。",
        "　プロンプト>arp -s 192.168.1.77 00-20-4A-00-00-01",
        "　エラーでなければ次に TELNET を使います。",
        "　プロンプト>telnet 192.168.1.77 1",
        "　ここで「接続に失敗」の旨の表示がでます。",
        "　再度、 TELNET による接続を行います。",
        "　プロンプト>telnet 192.168.1.77 9999",
        "　[Press Enter for Setup Mode]が表示されたら",
        "　[Enter]キーを打ちます。",
        "　メニューが表示されたら",
        "　[0]を入力し、「0 Server」を選択します。",
        "　[Enter]キーを打ちます。",
        "　現在のＩＰアドレスが上位から順次表示されますので",
        "　新しいＩＰアドレスを順次入力します。",
        "　ＩＰアドレス以外は[Enter]キーでパスします。",
        "　最後に再びメニューが表示されたら",
        "　[9]を入力し、「9 Save & exit」を選択し終了します。",
        "-------------------------------",
    };
    EXPECT_EQ(form.log.lines(), expected);
    // Checked on the raw text: the last line too must end in a line break, so that a later append
    // starts on a line of its own.
    EXPECT_EQ(To_Utf8(form.log.value.substr(form.log.value.size() - 2)), "\r\n");
}

// An empty text reads as 0. The limit is 32 bits of value and not a number of digits: "0000000FF"
// is 255 though it has nine digits, while "100000000" needs 33 bits and gives no value. "FFFFFFFF"
// fills all 32 bits and comes out as -1. Signs, spaces, prefixes and full-width digits are
// refused.
TEST(Numbers, HexadecimalOutputData) {
    const std::pair<const char *, std::optional<int32_t>> cases[] = {
        {"", 0},
        {"ff", 255},
        {"FF", 255},
        {"7F", 127},
        {"1fF", 511},
        {"0000000FF", 255},
        {"FFFFFFFF", -1},
        {"100000000", std::nullopt},
        {"G", std::nullopt},
        {" 1", std::nullopt},
        {"-1", std::nullopt},
        {"&H1", std::nullopt},
        {"ＦＦ", std::nullopt},
    };
    for (const auto &[text, value] : cases) EXPECT_EQ(Hex_Value(U(text)), value) << text;
}

TEST(Numbers, RealNumbersAndRoundingHalvesToEven) {
    EXPECT_EQ(Real_Value(u"0.5"), 0.5);
    EXPECT_EQ(Real_Value(u"-2.5"), -2.5);
    EXPECT_EQ(Real_Value(u"+1e3"), 1000.0);
    EXPECT_EQ(Real_Value(u".25"), 0.25);
    // The whole text must be a number: a trailing space, an unfinished exponent or a decimal comma
    // gives no value, and so do words such as "inf" that C's own number readers accept.
    for (const char *bad : {"", ".", "-", "1e", "1e+", "abc", "1,5", "0x10", "inf", "nan", "1 ", "1.2.3", "１"})
        EXPECT_EQ(Real_Value(U(bad)), std::nullopt) << bad;
    EXPECT_EQ(Rounded_Within(0.5 * 1000, 0, 65535), 500);
    // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    EXPECT_EQ(Rounded_Within(2.5, 0, 10), 2);
    EXPECT_EQ(Rounded_Within(3.5, 0, 10), 4);
    EXPECT_EQ(Rounded_Within(-0.5, -10, 10), 0);
    // The range applies to the rounded number: 65535.4 becomes 65535 and fits, while 65535.6
    // becomes 65536 and gives no value.
    EXPECT_EQ(Rounded_Within(65535.4, 0, 65535), 65535);
    EXPECT_EQ(Rounded_Within(65535.6, 0, 65535), std::nullopt);
    EXPECT_EQ(Rounded_Within(2147483648.0, INT32_MIN, INT32_MAX), std::nullopt);
    EXPECT_EQ(To_Utf8(Fixed2_Text(0.004)), "0.00");
    EXPECT_EQ(To_Utf8(Fixed2_Text(12.345678)), "12.35");
    EXPECT_EQ(To_Utf8(General_Text(0.123)), "0.123");
    EXPECT_EQ(To_Utf8(General_Text(1.0 / 3)), "0.333333333333333");
    // Dividing zero by a negative number gives negative zero, which must be shown without its
    // sign.
    EXPECT_EQ(To_Utf8(General_Text(0.0 / -3)), "0");
    EXPECT_EQ(To_Utf8(General_Text(-0.25)), "-0.25");
}

// Label5 "受信データ" was drawn 855 twips wide, 57 pixels at 96 dpi.
TEST(LabelWidth, GrowsToItsCaptionAndKeepsItsDrawnWidthWithTheDefault) {
    const Control &label = *Find_Control("Label5");
    // With its default caption the label is never narrower than drawn: measured 50 gives 57,
    // measured 70 gives 70. At 144 dpi the 855 twips are 85.5 pixels, rounded to 86. With another
    // caption the measured width alone counts, so 20 stays 20.
    const struct {
        const char16_t *caption;
        int measured, dpi, expected;
    } cases[] = {
        {u"受信データ", 50, 96, 57}, {u"受信データ", 70, 96, 70},       {u"受信データ", 50, 144, 86},
        {u"オン", 20, 96, 20},       {u"a longer caption", 90, 96, 90},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Label_Width(label, c.caption, c.measured, c.dpi), c.expected)
            << To_Utf8(c.caption) << " " << c.measured;
}

// The clock counts seconds since midnight and starts again at 0. From 86399 to 1 the difference is
// -86398, and adding a day's 86400 seconds gives 2.
TEST(DayClock, ElapsedAcrossMidnight) {
    EXPECT_FLOAT_EQ(Day_Clock_Elapsed(100.0f, 102.5f), 2.5f);
    EXPECT_FLOAT_EQ(Day_Clock_Elapsed(86399.0f, 1.0f), 2.0f);
}

} // namespace
