// Every handler against the real library, loaded at run time as the
// program loads it, and a simulated unit at 192.168.1.10 in a test network:
// the exact log lines, what the unit saw, and a library or export that is
// missing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_form.h"
#include "pelmo.h"
#include "sim_network.h"

namespace {

using Lines = std::vector<std::string>;

const char SEPARATOR[] = "----------------------";

// Tests press a button by calling its handler, then compare what the form shows with what the unit
// recorded. pelmo is built from form and dll, so both are declared before it: members are
// constructed in that order and destroyed in reverse.
class Handlers : public testing::Test {
protected:
    SampleNetwork network;
    karvel_sim::Unit *unit = nullptr;
    FakeForm form;
    // A library that cannot be loaded does not show here but at the first button that needs it, as
    // the Binding tests check.
    DLL_Karvel dll{KARVEL_SHARED_LIBRARY};
    Pelmo pelmo{form, dll};

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(network.start(&error)) << error;
        unit = network.unit.get();
    }

    // Opens the library as Command6 does and starts a fresh log.
    void open() {
        pelmo.Command6_Click();
        // A failed ASSERT leaves only this helper, and the calling test goes on; an empty log
        // makes at() throw.
        ASSERT_EQ(form.log.lines().at(0), "成功");
        form.log.set_text(u"");
    }

    // The relay values after each connection, oldest first, which is the order in which the
    // handler wrote them.
    std::vector<int> outputs_sent() const {
        std::vector<int> out;
        for (const karvel_sim::PinConnection &c : unit->pin_connections()) out.push_back(c.outputs_after);
        return out;
    }

    // Built from the unit's own record and not from constants, so it checks that the handler shows
    // what was really sent. Call it only after waiting for the connection, since it describes the
    // last one recorded.
    std::string received_line() const {
        karvel_sim::PinConnection last = unit->last_pin_connection();
        return "受信データ = " + std::to_string(last.reported_data) +
               ", 受信ステータス = " + std::to_string(unit->state().status_code);
    }
};

TEST_F(Handlers, Command6OpensAndReadsTheVersion) {
    pelmo.Command6_Click();
    EXPECT_EQ(form.log.lines(), (Lines{"成功", "", "ＤＬＬのバージョンを読み出す・・・成功",
                                       "　ＤＬＬのバージョン = Karvel.DLL Rev. 2.001"}));
}

TEST_F(Handlers, Command4FindsTheUnitAndShowsItsAddress) {
    open();
    // Cleared first, so the address found there afterwards can only come from the search.
    form.texts["Text2"] = u"";
    pelmo.Command4_Click();
    EXPECT_EQ(form.log.lines(),
              (Lines{"ＭＡＣアドレスからＩＰアドレスを検索・・・成功", "　ＩＰアドレス = 192.168.1.10"}));
    EXPECT_EQ(form.utf8("Text2"), "192.168.1.10");
}

TEST_F(Handlers, Command4WithAnAddressNobodyHasEmptiesText2) {
    open();
    form.texts["Text4"] = u"00-20-4A-00-00-99";
    pelmo.Command4_Click();
    EXPECT_EQ(form.log.lines(), (Lines{"ＭＡＣアドレスからＩＰアドレスを検索・・・失敗",
                                       "　エラー：-1008：指定ＭＡＣアドレスのデバイスが存在しない。"}));
    // A failed search does not leave the former address standing, where the next button would use
    // it.
    EXPECT_EQ(form.utf8("Text2"), "");
}

TEST_F(Handlers, Command1WritesTheHexadecimalData) {
    open();
    form.texts["Text1"] = u"ff";
    pelmo.Command1_Click();
    // The text is read as hexadecimal and logged in decimal. All of 255 goes to the library, but
    // only seven bits reach the relays: 0x7F.
    EXPECT_EQ(form.log.lines(), (Lines{SEPARATOR, "Dv_Output(192.168.1.10, 255 )"}));
    ASSERT_TRUE(unit->wait_pin_connections(1));
    EXPECT_EQ(unit->outputs(), 0x7F);
    form.texts["Text1"] = u"";
    pelmo.Command1_Click();
    ASSERT_TRUE(unit->wait_pin_connections(2));
    EXPECT_EQ(unit->outputs(), 0);
}

TEST_F(Handlers, Command1And5RefuseDataThatIsNotHexadecimal) {
    open();
    // One text without hexadecimal digits and one of nine digits, one more than allowed. Each is
    // refused by both buttons before the separator is logged or the library is called.
    for (const char *bad : {"xyz", "123456789"}) {
        form.texts["Text1"] = U(bad);
        pelmo.Command1_Click();
        pelmo.Command5_Click();
    }
    EXPECT_EQ(form.log.lines(), (Lines{"送信データ「xyz」は 8 桁までの16進数ではありません",
                                       "送信データ「xyz」は 8 桁までの16進数ではありません",
                                       "送信データ「123456789」は 8 桁までの16進数ではありません",
                                       "送信データ「123456789」は 8 桁までの16進数ではありません"}));
    EXPECT_EQ(unit->pin_connection_count(), 0);
}

TEST_F(Handlers, Command2ReadsAndShowsInputsAndStatus) {
    open();
    pelmo.Command2_Click();
    ASSERT_TRUE(unit->wait_pin_connections(1));
    EXPECT_EQ(form.log.lines(), (Lines{SEPARATOR, "Dv_Input(192.168.1.10, Rdata, Status)", received_line()}));
    // Status 7 stands for photocouplers on the first three channels. The labels count from 0, so
    // index 2 is the last photocoupler and index 3 the first relay.
    EXPECT_EQ(form.utf8("Text9"), "7");
    EXPECT_EQ(form.utf8("Label14", 2), "ﾌｫﾄｶﾌﾟﾗ");
    EXPECT_EQ(form.utf8("Label14", 3), "ﾘﾚｰ接点");
    EXPECT_EQ(form.utf8("Label15", 0), "オン");
    EXPECT_EQ(form.utf8("Label15", 1), "オフ");
}

TEST_F(Handlers, Command2BeforeTheLibraryIsOpenLogsTheStateCode) {
    pelmo.Command2_Click();
    // The code gets a line of its own only when the call fails. The line after it shows zeros
    // because a failed read leaves the handler's variables as they were.
    EXPECT_EQ(form.log.lines(), (Lines{SEPARATOR, "Dv_Input(192.168.1.10, Rdata, Status)", "-100",
                                       "受信データ = 0, 受信ステータス = 0"}));
    EXPECT_EQ(form.utf8("Label15", 0), "オフ");
}

TEST_F(Handlers, Command5WritesAndReadsBackInOneExchange) {
    open();
    form.texts["Text1"] = u"55";
    pelmo.Command5_Click();
    ASSERT_TRUE(unit->wait_pin_connections(1));
    EXPECT_EQ(unit->outputs(), 0x55);
    EXPECT_EQ(form.log.lines(), (Lines{SEPARATOR, "Dv_InOut(192.168.1.10, 85, Rdata, Status)", received_line()}));
    // The scan of that exchange ran before its latch; the next one reads
    // the relays back.
    pelmo.Command5_Click();
    ASSERT_TRUE(unit->wait_pin_connections(2));
    // Channels 1 to 3 are photocouplers, so the low bits of 55 (binary 101) come from the inputs
    // and only 0x50 from the relays.
    EXPECT_EQ(form.utf8("Text8"), "55");
}

TEST_F(Handlers, Command7SetsThePortNumberAndCommand8ShowsIt) {
    open();
    // The fraction is accepted, and the number shown is 2000. Setting a number logs nothing; only
    // the refused 12ab below adds a line, and it leaves 2000 in force.
    form.texts["Text15"] = u"2000.5";
    pelmo.Command7_Click();
    pelmo.Command8_Click();
    EXPECT_EQ(form.utf8("Text14"), "2000");
    EXPECT_TRUE(form.log.value.empty());
    form.texts["Text15"] = u"12ab";
    pelmo.Command7_Click();
    pelmo.Command8_Click();
    EXPECT_EQ(form.utf8("Text14"), "2000");
    EXPECT_EQ(form.log.lines(), Lines{"新しい番号「12ab」は -2147483648 ～ 2147483647 の数ではありません"});
}

TEST_F(Handlers, WalkingBitClimbsFromZeroAndStartsAgainAtBitZero) {
    open();
    pelmo.Command10_Click();
    EXPECT_EQ(form.log.lines(), Lines{"--- 動作テスト開始 -----"});
    EXPECT_TRUE(form.timer_enabled());
    // The first tick comes after 10 ms; from then on each tick sets the interval anew from the
    // form, here half a second.
    EXPECT_EQ(form.ticks_every, 10);
    for (int tick = 0; tick < 9; tick++) {
        pelmo.Timer1_Timer();
        EXPECT_EQ(form.ticks_every, 500);
        // Wait in every round, or received_line() could still describe the tick before.
        ASSERT_TRUE(unit->wait_pin_connections(tick + 1));
        EXPECT_EQ(form.log.lines().back(), received_line());
    }
    // Nine ticks: one with all relays off, seven for the bits 1 to 64, then back to 1. The 0
    // belongs to the start only and is not part of the cycle.
    EXPECT_EQ(outputs_sent(), (std::vector<int>{0, 1, 2, 4, 8, 16, 32, 64, 1}));
    EXPECT_EQ(form.log.lines().size(), 10u);
    pelmo.Command10_Click();
    EXPECT_FALSE(form.timer_enabled());
    EXPECT_EQ(form.ticks_every, 0);
    EXPECT_EQ(form.log.lines().back(), "--- 終了 -----");
    EXPECT_EQ(pelmo.walk_value(), 0);

    // Stopping has reset the walk, so a new start begins with 0 again and does not go on after the
    // last bit.
    pelmo.Command10_Click();
    pelmo.Timer1_Timer();
    ASSERT_TRUE(unit->wait_pin_connections(10));
    EXPECT_EQ(outputs_sent().back(), 0);
}

TEST_F(Handlers, WalkingBitIntervalZeroAndAnIntervalThatIsNoNumber) {
    open();
    pelmo.Command10_Click();
    // An interval of 0 stops the ticks but leaves the timer enabled, so the test is not over and
    // the handler can still be called by hand.
    form.texts["Text12"] = u"0";
    pelmo.Timer1_Timer();
    EXPECT_EQ(form.ticks_every, 0);
    EXPECT_TRUE(form.timer_enabled());
    // 66 seconds is above the limit of 65.535. This tick ends the test and resets the walk without
    // a call, so the unit has seen just the one connection from the tick before.
    form.texts["Text12"] = u"66";
    pelmo.Timer1_Timer();
    EXPECT_FALSE(form.timer_enabled());
    EXPECT_EQ(form.log.lines().back(), "間隔（秒）「66」は 0 ～ 65.535 の数ではないため、動作確認を止めます");
    ASSERT_TRUE(unit->wait_pin_connections(1));
    EXPECT_EQ(unit->pin_connection_count(), 1);
    EXPECT_EQ(pelmo.walk_value(), 0);
}

// The lines after the calls: the times of day with the elapsed seconds,
// and the seconds per call worked out from Text11 and Text7.
void expect_timing(const Lines &lines, size_t first, const std::string &shown, double count) {
    ASSERT_EQ(lines.size(), first + 2);
    const std::string &time = lines[first];
    EXPECT_NE(time.find(" ～ "), std::string::npos) << time;
    // The 6 is counted in bytes: three for " = " and three for the closing character in UTF-8. For
    // a shown time of 0.12 the last ten bytes are compared.
    EXPECT_EQ(time.substr(time.size() - shown.size() - 6), " = " + shown + "秒");
    char expected[64];
    // Worked out from the rounded time on the form, as the handler does it, and not from a time
    // measured here. 0.12 over 10 calls gives 0.012.
    snprintf(expected, sizeof expected, "%.15g秒/回", std::stod(shown) / count);
    EXPECT_EQ(lines[first + 1], expected);
}

TEST_F(Handlers, SpeedTestOfTenCalls) {
    open();
    pelmo.Command9_Click();
    Lines lines = form.log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "---------------------------");
    EXPECT_EQ(lines[1], "Dv_InOut() を 10回 繰り返す");
    std::string shown = form.utf8("Text11");
    // The point and two decimals: in 0.12 the size 4 less position 1 is 3.
    ASSERT_EQ(shown.size() - shown.find('.'), 3u) << shown;
    expect_timing(lines, 2, shown, 10);
    ASSERT_TRUE(unit->wait_pin_connections(10));
    // Each call writes its own number, so the list shows both the count and the order.
    EXPECT_EQ(outputs_sent(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(Handlers, SpeedTestStopsAtAFailureOnTheThirdCall) {
    open();
    int reads = 0;
    // The handler reads the address once for each call, so changing the third read makes exactly
    // the third call fail, after two have reached the unit.
    form.on_read = [&](const std::string &name, Text &text) {
        if (name == "Text2" && ++reads == 3) text = u"";
    };
    pelmo.Command9_Click();
    Lines lines = form.log.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "エラー番号 -1005");
    EXPECT_EQ(lines[3], "エラー発生のため終了");
    // The time is still divided by the 10 asked for, not by the calls that were made.
    expect_timing(lines, 4, form.utf8("Text11"), 10);
    ASSERT_TRUE(unit->wait_pin_connections(2));
    EXPECT_EQ(unit->pin_connection_count(), 2);
}

TEST_F(Handlers, SpeedTestRefusesACountOfZeroOrNoNumber) {
    open();
    // Zero is refused in either spelling, as the count is also the divisor of the time; 2147483648
    // is one above the largest 32-bit number.
    for (const char *count : {"0", "-0", "ten", "2147483648"}) {
        form.texts["Text7"] = U(count);
        pelmo.Command9_Click();
    }
    EXPECT_EQ(form.log.lines(), (Lines{"回数「0」は 0 でない -2147483648 ～ 2147483647 の数ではありません",
                                       "回数「-0」は 0 でない -2147483648 ～ 2147483647 の数ではありません",
                                       "回数「ten」は 0 でない -2147483648 ～ 2147483647 の数ではありません",
                                       "回数「2147483648」は 0 でない -2147483648 ～ 2147483647 の数ではありません"}));
    // A control starts with its caption as text, so this shows that no time was written.
    EXPECT_EQ(form.utf8("Text11"), "Text11");
}

// A count below 1 (also a fraction that rounds to 0) makes no call and
// still reports the time; the seconds per call are divided by the count
// as typed.
TEST_F(Handlers, SpeedTestOfACountBelowOneMakesNoCall) {
    open();
    for (const char *count : {"-3", "0.4", "-0.5"}) {
        form.log.set_text(u"");
        form.texts["Text7"] = U(count);
        pelmo.Command9_Click();
        Lines lines = form.log.lines();
        ASSERT_EQ(lines.size(), 4u) << count;
        EXPECT_EQ(lines[1], "Dv_InOut() を " + std::string(count) + "回 繰り返す");
        std::string shown = form.utf8("Text11");
        EXPECT_NE(lines[2].find(" = " + shown + "秒"), std::string::npos) << lines[2];
        // With no calls the time is nearly always 0.00, but a slow machine may show more, so the
        // line is compared only in this case. Dividing zero by -3 gives a negative zero, which
        // must still be shown as 0 and not as -0.
        if (shown == "0.00") {
            EXPECT_EQ(lines[3], "0秒/回") << count;
        }
    }
    EXPECT_EQ(unit->pin_connection_count(), 0);
}

#ifdef KARVEL_SAMPLE_BESIDE
// The program finds the library beside it by the name it loads.
TEST_F(Handlers, TheLibraryBesideTheProgramHasTheNameItLoads) {
    const std::string beside = KARVEL_SAMPLE_BESIDE;
    EXPECT_EQ(beside.substr(beside.rfind('/') + 1), Library_File_Name());
    // A form and library of its own, because the fixture's dll loads from another path.
    FakeForm own_form;
    DLL_Karvel own_dll(beside);
    Pelmo own(own_form, own_dll);
    own.Command6_Click();
    EXPECT_EQ(own_form.log.lines().at(0), "成功");
}
#endif

TEST(Binding, AMissingLibraryLogsOneLineWithTheSystemsReason) {
    FakeForm form;
    DLL_Karvel dll("libKarvel-missing.so");
    Pelmo pelmo(form, dll);
    // Each press reports the failure again, with a single line and nothing from the handler's
    // usual output. Command10 must also not leave its timer running, which is checked after the
    // loop.
    for (const char *button : {"Command6", "Command5", "Command9", "Command10"}) {
        form.log.set_text(u"");
        ASSERT_TRUE(pelmo.Click(button));
        Lines lines = form.log.lines();
        ASSERT_EQ(lines.size(), 1u) << button;
        // rfind with position 0 matches only at the start of the line; what follows the prefix is
        // the system's text.
        EXPECT_EQ(lines[0].rfind("ライブラリ libKarvel-missing.so を読み込めません：", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("cannot open shared object file"), std::string::npos) << lines[0];
    }
    EXPECT_FALSE(form.timer_enabled());
}

TEST(Binding, AMissingExportIsLookedUpAtItsFirstCall) {
    FakeForm form;
    DLL_Karvel dll(KARVEL_PARTIAL_LIBRARY);
    Pelmo pelmo(form, dll);
    pelmo.Command6_Click();
    Lines lines = form.log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // This library can be loaded and opened; only the version function is missing. If all exports
    // were looked up on loading, the first line would already be the error.
    EXPECT_EQ(lines[0], "成功");
    std::string expected = std::string("関数 Dv_Get_DllVersion が ") + KARVEL_PARTIAL_LIBRARY + " にありません：";
    EXPECT_EQ(lines[1].rfind(expected, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("undefined symbol"), std::string::npos) << lines[1];
}

} // namespace
