// The bottom row: the walking-bit test on Timer1 and the speed test.
#include <limits.h>

#include "pelmo.h"
#include "platform.h"

namespace {
// Applies to the first tick only; the tick itself then sets the interval typed in Text12.
constexpr int FIRST_TICK_MS = 10;
constexpr int LONGEST_INTERVAL_MS = 65535;
constexpr float SECONDS_PER_DAY = 86400.0f;
} // namespace

// Right for spans shorter than a day: from 86390 to 5 gives 5 + 86400 - 86390 = 15 seconds.
float Day_Clock_Elapsed(float start, float now) { return now >= start ? now - start : now + SECONDS_PER_DAY - start; }

// One button starts and stops the test, and the timer's enabled flag is the record of which is
// due. WalkValue is cleared both ways, so the first tick of a run sends 0.
void Pelmo::Command10_Click() {
    if (!form_.timer_enabled()) {
        if (!bind(Export::Dv_InOut)) return;
        log(u"--- 動作テスト開始 -----");
        // Set before enabling, so that the countdown started by enabling uses this interval and
        // not one left from an earlier run.
        form_.set_timer_interval(FIRST_TICK_MS);
        form_.set_timer_enabled(true);
    } else {
        form_.set_timer_enabled(false);
        log(u"--- 終了 -----");
    }
    WalkValue = 0;
}

void Pelmo::Timer1_Timer() {
    // An interval that is not a number of seconds from 0 to 65.535 stops the
    // test with one line.
    Text typed = text("Text12");
    std::optional<double> seconds = Real_Value(typed);
    std::optional<int64_t> interval = seconds ? Rounded_Within(*seconds * 1000, 0, LONGEST_INTERVAL_MS) : std::nullopt;
    if (!interval || !bind(Export::Dv_InOut)) {
        form_.set_timer_enabled(false);
        WalkValue = 0;
        if (!interval) log(u"間隔（秒）「" + typed + u"」は 0 ～ 65.535 の数ではないため、動作確認を止めます");
        return;
    }
    // The interval is read again at each tick, so an edit takes effect during the test. An
    // interval of 0 schedules no further tick, though the timer stays enabled.
    form_.set_timer_interval(static_cast<int>(*interval));
    int32_t received = 0, status = 0;
    int32_t rc = dll_.Dv_InOut(text("Text2"), WalkValue, received, status);
    if (rc != 0) log(Decimal_Text(rc));
    DataDisp(received, status);
    // Walks one bit through seven places: 1, 2, 4 up to 64. Then 128 & 0x7F is 0, which the next
    // line turns back into 1, as it does after the initial 0.
    WalkValue = (WalkValue * 2) & 0x7F;
    if (WalkValue == 0) WalkValue = 1;
}

void Pelmo::Command9_Click() {
    if (!bind(Export::Dv_InOut)) return;
    Text typed = text("Text7");
    std::optional<double> typed_count = Real_Value(typed);
    // A count below 1 makes no call, but the per-call line divides by the
    // count as typed: a count of 0 gets one line instead.
    std::optional<int64_t> count = typed_count ? Rounded_Within(*typed_count, INT32_MIN, INT32_MAX) : std::nullopt;
    if (!count || *typed_count == 0) {
        log(u"回数「" + typed + u"」は 0 でない -2147483648 ～ 2147483647 の数ではありません");
        return;
    }
    log(u"---------------------------");
    log(u"Dv_InOut() を " + typed + u"回 繰り返す");
    Text start_time = Time_Of_Day_Text();
    float start_clock = Day_Clock();
    int32_t received = 0, status = 0;
    // The 64-bit counter can pass a count of INT32_MAX without overflowing. The data sent are the
    // low seven bits of i: 1 to 127, then 0, then 1 again.
    for (int64_t i = 1; i <= *count; i++) {
        int32_t rc = dll_.Dv_InOut(text("Text2"), static_cast<int32_t>(i & 0x7F), received, status);
        if (rc < 0) {
            log(u"エラー番号 " + Decimal_Text(rc));
            log(u"エラー発生のため終了");
            break;
        }
    }
    float elapsed = Day_Clock_Elapsed(start_clock, Day_Clock());
    Text end_time = Time_Of_Day_Text();
    form_.set_text("Text11", Fixed2_Text(elapsed));
    log(start_time + u" ～ " + end_time + u" = " + text("Text11") + u"秒");
    // Read back from the box, so the time per call is worked out from the seconds as shown,
    // rounded to two decimals.
    std::optional<double> shown = Real_Value(text("Text11"));
    log(General_Text(shown.value_or(0) / *typed_count) + u"秒/回");
}
