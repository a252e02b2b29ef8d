// The display texts of result codes: the whole table, and codes it lacks.
#include <gtest/gtest.h>

#include "fake_form.h"
#include "karvel.h"
#include "result_text.h"

namespace {

struct Listed {
    int code;
    const char *name, *description;
};

const Listed LISTED[] = {
    {-10, "ERR_WSASTARTUPFAIL", "ネットワーク異常"},
    {-11, "ERR_WINSOCKVERSIONFAIL", "ネットワーク異常"},
    {-12, "ERR_SOCKETONINFO", "ネットワーク異常"},
    {-13, "ERR_WSAIOCTLONINFO", "ネットワーク異常"},
    {-14, "ERR_NONETWORKINTERFACEONINFO", "ネットワークアダプタがない"},
    {-15, "ERR_TOOMANYNONETWORKINTERFACE", "複数のネットワークアダプタが検出"},
    {-100, "ERR_ILLEGALSTATE_ONCONNECTION", "ステートが異常"},
    {-101, "ERR_TIMEOUT_ONCONNECTION", "接続タイムアウト"},
    {-102, "ERR_SOCKET", "ネットワーク異常"},
    {-103, "ERR_WSACREATEEVENT", "ネットワーク異常"},
    {-104, "ERR_EVENTSELECT", "ネットワーク異常"},
    {-105, "ERR_GETHOSTBYNAME", "ネットワーク異常"},
    {-106, "ERR_CONNECT", "ネットワーク異常"},
    {-107, "ERR_NETWORKEVENT_ONCONNECTION", "ネットワーク異常"},
    {-108, "ERR_UNEXPECTEDEVENT_ONCONNECTION", "ネットワーク異常"},
    {-200, "ERR_ILLEGALSTATE_ONWRITE", "ステートが異常"},
    {-201, "ERR_SENDERR", "ネットワーク異常"},
    {-300, "ERR_ILLEGALSTATE_ONREAD", "ステートが異常"},
    {-301, "ERR_TIMEOUT_ONREAD", "ネットワーク異常"},
    {-302, "ERR_NETWORKEVENT_ONREAD", "ネットワーク異常"},
    {-303, "ERR_RECVFAIL", "ネットワーク異常"},
    {-304, "ERR_UNEXPECTEDEVENT_ONREAD", "ネットワーク異常"},
    {-310, "ERR_UNEXPECTEDREADLENGTH", "ネットワーク異常"},
    {-400, "ERR_ILLEGALSTATE_ONRELSEASE", "ステートが異常"},
    {-500, "ERR_UDP_ILLEGALSTATE_ONSEND", "ステートが異常"},
    {-501, "ERR_UDP_SOCKET", "ネットワーク異常"},
    {-502, "ERR_UDP_WSACREATEEVENT", "ネットワーク異常"},
    {-503, "ERR_UDP_EVENTSELECT", "ネットワーク異常"},
    {-504, "ERR_UDP_TIMEOUT_ONREAD", "ネットワーク異常"},
    {-505, "ERR_UDP_NETWORKEVENT_ONREAD", "ネットワーク異常"},
    {-506, "ERR_UDP_GETHOSTBYNAME", "ネットワーク異常"},
    {-507, "ERR_UDP_SENDTO", "ネットワーク異常"},
    {-508, "ERR_UDP_CANNOTSENDFULLDATA", "ネットワーク異常"},
    {-509, "ERR_UDP_RECV", "ネットワーク異常"},
    {-510, "ERR_UDP_ILLEGAL_RECV_DATA_BYTE", "ネットワーク異常"},
    {-511, "ERR_UDP_ILLEGALSTATE_ONRECEIVE", "ステートが異常"},
    {-512, "ERR_UDP_UNEXPECTEDEVENT_ONREAD", "ネットワーク異常"},
    {-513, "ERR_UDP_ILLEGALSTATE_ONEND", "ステートが異常"},
    {-1001, "ERR_MIDDLE_SETIOSTATE", "IO操作に失敗"},
    {-1002, "ERR_MIDDLE_GETIOSTATE", "IO操作に失敗"},
    {-1003, "ERR_MIDDLE_ILLEGALMAC", "入力変数のMACが不正"},
    {-1004, "ERR_MIDDLE_ILLEGALIP", "入力変数のIPが不正"},
    {-1005, "ERR_ILLEGAL_INPUT_PARAMETER", "入力変数が異常"},
    {-1006, "ERR_ILLEGALSTATE_ONIPSETGET", "ステートが異常"},
    {-1007, "ERR_INPUTED_IP_MAY_UNREACHABLE", "入力変数のIPが不正"},
};

TEST(ResultText, EveryListedCodeHasItsNameInA32CharacterFieldAndItsDescription) {
    for (const Listed &c : LISTED) {
        std::string name = c.name;
        std::string expected = std::to_string(c.code) + "：" + name + std::string(32 - name.size(), ' ') + c.description;
        EXPECT_EQ(To_Utf8(Result_Text(c.code)), expected) << c.code;
    }
}

TEST(ResultText, ExamplesAndCodesWithoutAnEntry) {
    const std::pair<int, const char *> cases[] = {
        {-10, "-10：ERR_WSASTARTUPFAIL              ネットワーク異常"},
        {-101, "-101：ERR_TIMEOUT_ONCONNECTION        接続タイムアウト"},
        {-108, "-108：ERR_UNEXPECTEDEVENT_ONCONNECTIONネットワーク異常"},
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
