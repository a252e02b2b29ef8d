/*
 * Builds the display text of a result code from two tables: descriptions written here, and names
 * generated from the library's own code list. Result_Text starts with the decimal code, settles
 * ERR_DEVICE_NOTFOUND on its own, then searches MESSAGES and asks Code_Name for the name on a hit.
 * A code without a row in MESSAGES ends as undefined, even if the library's list names it.
 */
#include "result_text.h"

#include "karvel.h"

namespace {

// The sample's own words for each code, keyed by its ERR_ constant; the
// name beside them comes from the library's list (karvel_codes.h).
struct Message {
    int32_t code;
    const char16_t *description;
};

const char16_t NETWORK[] = u"ネットワーク異常";
const char16_t STATE[] = u"ステートが異常";
const char16_t IO[] = u"IO操作に失敗";
const char16_t BAD_IP[] = u"入力変数のIPが不正";

const Message MESSAGES[] = {
    {ERR_WSASTARTUPFAIL, NETWORK},
    {ERR_WINSOCKVERSIONFAIL, NETWORK},
    {ERR_SOCKETONINFO, NETWORK},
    {ERR_WSAIOCTLONINFO, NETWORK},
    {ERR_NONETWORKINTERFACEONINFO, u"ネットワークアダプタがない"},
    {ERR_TOOMANYNONETWORKINTERFACE, u"複数のネットワークアダプタが検出"},
    {ERR_ILLEGALSTATE_ONCONNECTION, STATE},
    {ERR_TIMEOUT_ONCONNECTION, u"接続タイムアウト"},
    {ERR_SOCKET, NETWORK},
    {ERR_WSACREATEEVENT, NETWORK},
    {ERR_EVENTSELECT, NETWORK},
    {ERR_GETHOSTBYNAME, NETWORK},
    {ERR_CONNECT, NETWORK},
    {ERR_NETWORKEVENT_ONCONNECTION, NETWORK},
    {ERR_UNEXPECTEDEVENT_ONCONNECTION, NETWORK},
    {ERR_ILLEGALSTATE_ONWRITE, STATE},
    {ERR_SENDERR, NETWORK},
    {ERR_ILLEGALSTATE_ONREAD, STATE},
    {ERR_TIMEOUT_ONREAD, NETWORK},
    {ERR_NETWORKEVENT_ONREAD, NETWORK},
    {ERR_RECVFAIL, NETWORK},
    {ERR_UNEXPECTEDEVENT_ONREAD, NETWORK},
    {ERR_UNEXPECTEDREADLENGTH, NETWORK},
    {ERR_ILLEGALSTATE_ONRELSEASE, STATE},
    {ERR_UDP_ILLEGALSTATE_ONSEND, STATE},
    {ERR_UDP_SOCKET, NETWORK},
    {ERR_UDP_WSACREATEEVENT, NETWORK},
    {ERR_UDP_EVENTSELECT, NETWORK},
    {ERR_UDP_TIMEOUT_ONREAD, NETWORK},
    {ERR_UDP_NETWORKEVENT_ONREAD, NETWORK},
    {ERR_UDP_GETHOSTBYNAME, NETWORK},
    {ERR_UDP_SENDTO, NETWORK},
    {ERR_UDP_CANNOTSENDFULLDATA, NETWORK},
    {ERR_UDP_RECV, NETWORK},
    {ERR_UDP_ILLEGAL_RECV_DATA_BYTE, NETWORK},
    {ERR_UDP_ILLEGALSTATE_ONRECEIVE, STATE},
    {ERR_UDP_UNEXPECTEDEVENT_ONREAD, NETWORK},
    {ERR_UDP_ILLEGALSTATE_ONEND, STATE},
    {ERR_MIDDLE_SETIOSTATE, IO},
    {ERR_MIDDLE_GETIOSTATE, IO},
    {ERR_MIDDLE_ILLEGALMAC, u"入力変数のMACが不正"},
    {ERR_MIDDLE_ILLEGALIP, BAD_IP},
    {ERR_ILLEGAL_INPUT_PARAMETER, u"入力変数が異常"},
    {ERR_ILLEGALSTATE_ONIPSETGET, STATE},
    {ERR_INPUTED_IP_MAY_UNREACHABLE, BAD_IP},
};

// ERR_DEVICE_NOTFOUND has a sentence of its own, without the name.
const char16_t DEVICE_NOT_FOUND[] = u"：指定ＭＡＣアドレスのデバイスが存在しない。";

struct Name {
    int32_t code;
    const char16_t *name;
};

// The map applies the macro to its entries. #name makes a narrow literal of the constant's name,
// and the u"" in front of it joins with it into a UTF-16 one.
const Name NAMES[] = {
#define KARVEL_NAME_ENTRY_(name, value, description) {name, u"" #name},
    KARVEL_CODE_MAP(KARVEL_NAME_ENTRY_)
#undef KARVEL_NAME_ENTRY_
};

// Result_Text builds a Text straight from this pointer, which must not be null. Each code in
// MESSAGES therefore has to be in KARVEL_CODE_MAP too.
const char16_t *Code_Name(int32_t code) {
    for (const Name &n : NAMES)
        if (n.code == code) return n.name;
    return nullptr;
}

// A minimum width, not a limit: ERR_SOCKET has 10 characters and gets 22 spaces,
// ERR_UNEXPECTEDEVENT_ONCONNECTION has 32 and gets none, and a longer name would be kept whole.
constexpr size_t NAME_FIELD = 32;

} // namespace

Text Result_Text(int32_t code) {
    Text text = Decimal_Text(code);
    if (code == ERR_DEVICE_NOTFOUND) return text + DEVICE_NOT_FOUND;
    for (const Message &m : MESSAGES) {
        if (m.code != code) continue;
        Text name = Code_Name(code);
        if (name.size() < NAME_FIELD) name.append(NAME_FIELD - name.size(), u' ');
        return text + u"：" + name + m.description;
    }
    return text + u"：未定義エラー";
}
