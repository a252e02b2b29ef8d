// The display texts of result codes: every code of the library's list,
// the exact texts of a few, and codes the list lacks.
#include <gtest/gtest.h>

#include "fake_form.h"
#include "karvel.h"
#include "result_text.h"

namespace {

// Each code of the library's list shows its name in the 32-character field
// and words of the sample's own, never the text of an unknown code.
TEST(ResultText, EveryCodeOfTheListHasItsNameAndAText) {
    const std::pair<int, std::string> listed[] = {
#define KARVEL_LISTED_(name, value, description) {name, #name},
        KARVEL_CODE_MAP(KARVEL_LISTED_)
#undef KARVEL_LISTED_
    };
    for (const auto &[code, name] : listed) {
        std::string text = To_Utf8(Result_Text(code));
        EXPECT_EQ(text.find("未定義エラー"), std::string::npos) << text;
        if (code == ERR_DEVICE_NOTFOUND) continue; // a sentence without the name (below)
        std::string head = std::to_string(code) + "：" + name + std::string(32 - name.size(), ' ');
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_GT(text.size(), head.size()) << text;
    }
}

TEST(ResultText, ExamplesAndCodesWithoutAnEntry) {
    const std::pair<int, const char *> cases[] = {
        {-10, "-10：ERR_WSASTARTUPFAIL              ネットワーク異常"},
        {-101, "-101：ERR_TIMEOUT_ONCONNECTION        接続タイムアウト"},
        {-108, "-108：ERR_UNEXPECTEDEVENT_ONCONNECTIONネットワーク異常"},
        {-400, "-400：ERR_ILLEGALSTATE_ONRELSEASE     ステートが異常"},
        {-1001, "-1001：ERR_MIDDLE_SETIOSTATE           IO操作に失敗"},
        {-1007, "-1007：ERR_INPUTED_IP_MAY_UNREACHABLE  入力変数のIPが不正"},
        {ERR_DEVICE_NOTFOUND, "-1008：指定ＭＡＣアドレスのデバイスが存在しない。"},
        {0, "0：未定義エラー"},
        {5, "5：未定義エラー"},
        {-16, "-16：未定義エラー"},
        {-109, "-109：未定義エラー"},
        {-309, "-309：未定義エラー"},
        {-1009, "-1009：未定義エラー"},
    };
    for (const auto &[code, expected] : cases) EXPECT_EQ(To_Utf8(Result_Text(code)), expected);
}

} // namespace
