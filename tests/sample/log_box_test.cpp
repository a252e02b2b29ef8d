// The log routines over a text box: 6500-character pieces, the trim of a
// box above 9000 characters, and appends that go to the end whatever the
// user typed or selected.
#include <gtest/gtest.h>

#include "fake_form.h"
#include "log_box.h"

namespace {

struct AppendCase {
    const char *name;
    size_t box, text;     // lengths before the append
    size_t expected;      // the box's length after it
    size_t kept_from_box; // how many of the box's own characters remain
};

class LogAppend : public testing::TestWithParam<AppendCase> {};

// The box holds 'a's, the appended text 'b's, so that what was kept and
// what came in can be told apart. 3000 + 6500 leaves 9500 characters
// before the second piece, which the trim cuts to 8501 first.
TEST_P(LogAppend, TrimsBeforeEachPieceAndLeavesTheCaretAtTheEnd) {
    const AppendCase &c = GetParam();
    FakeTextBox box;
    box.value = Text(c.box, u'a');
    Log_Append(box, Text(c.text, u'b'));
    EXPECT_EQ(box.value.size(), c.expected);
    EXPECT_EQ(box.value, Text(c.kept_from_box, u'a') + Text(c.text, u'b'));
    EXPECT_EQ(box.selection_start, static_cast<int>(c.expected));
    EXPECT_EQ(box.selection_length, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogAppend,
                         testing::Values(AppendCase{"Exactly6500InOnePiece", 0, 6500, 6500, 0},
                                         AppendCase{"Over6500InTwoPieces", 3000, 6501, 8502, 2001},
                                         AppendCase{"Box9000NotTrimmed", 9000, 10, 9010, 9000},
                                         AppendCase{"Box9001KeepsItsLast8002", 9001, 10, 8012, 8002},
                                         AppendCase{"EmptyAppendStillTrims", 9001, 0, 8002, 8002},
                                         AppendCase{"EmptyAppendToShortBox", 5, 0, 5, 5}),
                         [](const testing::TestParamInfo<AppendCase> &info) { return info.param.name; });

TEST(LogAppendPieces, TypedTextAndSelectionDoNotMoveTheAppend) {
    FakeTextBox box;
    box.value = u"line one\r\nline two\r\n";
    box.selection_start = 2;
    box.selection_length = 4;
    Log_Append(box, u"next\r\n");
    EXPECT_EQ(To_Utf8(box.value), "line one\r\nline two\r\nnext\r\n");
    EXPECT_EQ(box.selection_length, 0);
    EXPECT_EQ(box.selection_start, static_cast<int>(box.value.size()));
}

TEST(LogAppendPieces, CountsCharactersNotBytes) {
    FakeTextBox box;
    box.value = Text(9000, u'あ');
    Log_Append(box, u"ー");
    EXPECT_EQ(box.value.size(), 9001u);
    Log_Append(box, u"");
    EXPECT_EQ(box.value.size(), 8002u);
}

// A widget with one character per line break: "ab\r\ncd\r\n" is "ab\ncd\n" there.
TEST(SingleBreaks, TextsAndPositionsOfAWidgetWithOneCharacterPerLineBreak) {
    const Text text = u"ab\r\ncd\r\n";
    EXPECT_EQ(Single_Breaks(text), u"ab\ncd\n");
    EXPECT_EQ(Double_Breaks(u"ab\ncd\n"), text);
    EXPECT_EQ(Single_Breaks(u"a\rb\n"), u"a\rb\n");
    const std::pair<int, int> positions[] = {{0, 0}, {2, 2}, {4, 3}, {6, 5}, {8, 6}};
    for (const auto &[counted, widget] : positions) EXPECT_EQ(Single_Break_Position(text, counted), widget) << counted;
}

} // namespace
