#include "result_text.h"

namespace {

struct Message {
    int32_t code;
    const char16_t *name;
    const char16_t *description;
};

const char16_t NETWORK[] = u"ネットワーク異常";
const char16_t STATE[] = u"ステートが異常";
const char16_t IO[] = u"IO操作に失敗";
const char16_t BAD_IP[] = u"入力変数のIPが不正";

const Message MESSAGES[] = {
    {-10, u"ERR_WSASTARTUPFAIL", NETWORK},
    {-11, u"ERR_WINSOCKVERSIONFAIL", NETWORK},
    {-12, u"ERR_SOCKETONINFO", NETWORK},
    {-13, u"ERR_WSAIOCTLONINFO", NETWORK},
    {-14, u"ERR_NONETWORKINTERFACEONINFO", u"ネットワークアダプタがない"},
    {-15, u"ERR_TOOMANYNONETWORKINTERFACE", u"複数のネットワークアダプタが検出"},
    {-100, u"ERR_ILLEGALSTATE_ONCONNECTION", STATE},
    {-101, u"ERR_TIMEOUT_ONCONNECTION", u"接続タイムアウト"},
    {-102, u"ERR_SOCKET", NETWORK},
    {-103, u"ERR_WSACREATEEVENT", NETWORK},
    {-104, u"ERR_EVENTSELECT", NETWORK},
    {-105, u"ERR_GETHOSTBYNAME", NETWORK},
    {-106, u"ERR_CONNECT", NETWORK},
    {-107, u"ERR_NETWORKEVENT_ONCONNECTION", NETWORK},
    {-108, u"ERR_UNEXPECTEDEVENT_ONCONNECTION", NETWORK},
    {-200, u"ERR_ILLEGALSTATE_ONWRITE", STATE},
    {-201, u"ERR_SENDERR", NETWORK},
    {-300, u"ERR_ILLEGALSTATE_ONREAD", STATE},
    {-301, u"ERR_TIMEOUT_ONREAD", NETWORK},
    {-302, u"ERR_NETWORKEVENT_ONREAD", NETWORK},
    {-303, u"ERR_RECVFAIL", NETWORK},
    {-304, u"ERR_UNEXPECTEDEVENT_ONREAD", NETWORK},
    {-310, u"ERR_UNEXPECTEDREADLENGTH", NETWORK},
    {-400, u"ERR_ILLEGALSTATE_ONRELSEASE", STATE},
    {-500, u"ERR_UDP_ILLEGALSTATE_ONSEND", STATE},
    {-501, u"ERR_UDP_SOCKET", NETWORK},
    {-502, u"ERR_UDP_WSACREATEEVENT", NETWORK},
    {-503, u"ERR_UDP_EVENTSELECT", NETWORK},
    {-504, u"ERR_UDP_TIMEOUT_ONREAD", NETWORK},
    {-505, u"ERR_UDP_NETWORKEVENT_ONREAD", NETWORK},
    {-506, u"ERR_UDP_GETHOSTBYNAME", NETWORK},
    {-507, u"ERR_UDP_SENDTO", NETWORK},
    {-508, u"ERR_UDP_CANNOTSENDFULLDATA", NETWORK},
    {-509, u"ERR_UDP_RECV", NETWORK},
    {-510, u"ERR_UDP_ILLEGAL_RECV_DATA_BYTE", NETWORK},
    {-511, u"ERR_UDP_ILLEGALSTATE_ONRECEIVE", STATE},
    {-512, u"ERR_UDP_UNEXPECTEDEVENT_ONREAD", NETWORK},
    {-513, u"ERR_UDP_ILLEGALSTATE_ONEND", STATE},
    {-1001, u"ERR_MIDDLE_SETIOSTATE", IO},
    {-1002, u"ERR_MIDDLE_GETIOSTATE", IO},
    {-1003, u"ERR_MIDDLE_ILLEGALMAC", u"入力変数のMACが不正"},
    {-1004, u"ERR_MIDDLE_ILLEGALIP", BAD_IP},
    {-1005, u"ERR_ILLEGAL_INPUT_PARAMETER", u"入力変数が異常"},
    {-1006, u"ERR_ILLEGALSTATE_ONIPSETGET", STATE},
    {-1007, u"ERR_INPUTED_IP_MAY_UNREACHABLE", BAD_IP},
};

constexpr size_t NAME_FIELD = 32;

} // namespace

Text Result_Text(int32_t code) {
    Text text = Decimal_Text(code);
    if (code == -1008) return text + u"：指定ＭＡＣアドレスのデバイスが存在しない。";
    for (const Message &m : MESSAGES) {
        if (m.code != code) continue;
        Text name = m.name;
        if (name.size() < NAME_FIELD) name.append(NAME_FIELD - name.size(), u' ');
        return text + u"：" + name + m.description;
    }
    return text + u"：未定義エラー";
}
