/*
 * Loads the library on demand and turns calls with UTF-16 texts and references into C calls with
 * 8-bit texts and pointers. Bind() has to succeed for an export first, since it fills the slot in
 * procs_ that the matching wrapper casts and calls without a check. Results pass through locals
 * that are copied back after the call, and the library's return code is handed on unchanged.
 */
#include "dll_karvel.h"

namespace {

// Indexed by Export, so the order must be that of the enum. The assertion below compares the
// number of entries and would not notice two that are swapped.
const char *const EXPORT_NAMES[] = {"Dv_Open",       "Dv_Close",      "Dv_Get_DllVersion",
                                    "Dv_Set_PortNo", "Dv_Get_PortNo", "Dv_Get_IPAddress",
                                    "Dv_Output",     "Dv_Input",      "Dv_InOut"};
static_assert(sizeof EXPORT_NAMES / sizeof EXPORT_NAMES[0] == static_cast<size_t>(Export::count));

// A buffer of exactly 100 characters goes in converted, and all of it comes
// back converted again.
struct Buffer {
    char bytes[TEXT_BUFFER_LENGTH + 1];
    explicit Buffer(const Text &text) {
        std::string ansi = To_Ansi(text);
        // The size is counted in bytes after conversion: a shorter text is filled up with spaces
        // and a longer one is cut.
        ansi.resize(TEXT_BUFFER_LENGTH, ' ');
        for (int i = 0; i < TEXT_BUFFER_LENGTH; i++) bytes[i] = ansi[static_cast<size_t>(i)];
        bytes[TEXT_BUFFER_LENGTH] = 0;
    }
    Text text() const { return From_Ansi(bytes, TEXT_BUFFER_LENGTH); }
};

Text Ascii(const char *text) { return From_Ansi(text, std::string(text).size()); }

} // namespace

DLL_Karvel::DLL_Karvel(std::string file) : file_(std::move(file)) {}

// Writes *failure only when it returns false. A failed load leaves library_ null and a failed
// lookup leaves the slot null, so the next call tries again.
bool DLL_Karvel::Bind(Export which, Text *failure) {
    int i = static_cast<int>(which);
    if (procs_[i]) return true;
    Text reason;
    if (!library_) {
        library_ = Library_Load(file_, &reason);
        if (!library_) {
            *failure = u"ライブラリ " + Ascii(file_.c_str()) + u" を読み込めません：" + reason;
            return false;
        }
    }
    procs_[i] = Library_Symbol(library_, EXPORT_NAMES[i], &reason);
    if (!procs_[i]) {
        *failure = u"関数 " + Ascii(EXPORT_NAMES[i]) + u" が " + Ascii(file_.c_str()) + u" にありません：" + reason;
        return false;
    }
    return true;
}

int32_t DLL_Karvel::Dv_Open() { return proc<decltype(&::Dv_Open)>(Export::Dv_Open)(); }

int32_t DLL_Karvel::Dv_Get_DllVersion(Text &buffer, int32_t &length) {
    Buffer bytes(buffer);
    int n = length;
    int32_t rc = proc<decltype(&::Dv_Get_DllVersion)>(Export::Dv_Get_DllVersion)(bytes.bytes, &n);
    // Length and buffer are written back whatever rc is, so a caller has to test rc before using
    // them.
    length = n;
    buffer = bytes.text();
    return rc;
}

int32_t DLL_Karvel::Dv_Set_PortNo(int32_t port) {
    return proc<decltype(&::Dv_Set_PortNo)>(Export::Dv_Set_PortNo)(port);
}

int32_t DLL_Karvel::Dv_Get_PortNo() { return proc<decltype(&::Dv_Get_PortNo)>(Export::Dv_Get_PortNo)(); }

int32_t DLL_Karvel::Dv_Get_IPAddress(const Text &mac, Text &buffer, int32_t &length) {
    std::string mac_bytes = To_Ansi(mac);
    Buffer bytes(buffer);
    int n = length;
    int32_t rc = proc<decltype(&::Dv_Get_IPAddress)>(Export::Dv_Get_IPAddress)(mac_bytes.c_str(), bytes.bytes, &n);
    length = n;
    buffer = bytes.text();
    return rc;
}

int32_t DLL_Karvel::Dv_Output(const Text &ip, int32_t data) {
    // The temporary string lives to the end of the full expression, which keeps its c_str() valid
    // during the call but not after it.
    return proc<decltype(&::Dv_Output)>(Export::Dv_Output)(To_Ansi(ip).c_str(), data);
}

int32_t DLL_Karvel::Dv_Input(const Text &ip, int32_t &data, int32_t &status) {
    int d = data, s = status;
    int32_t rc = proc<decltype(&::Dv_Input)>(Export::Dv_Input)(To_Ansi(ip).c_str(), &d, &s);
    data = d;
    status = s;
    return rc;
}

int32_t DLL_Karvel::Dv_InOut(const Text &ip, int32_t data, int32_t &received, int32_t &status) {
    int d = received, s = status;
    int32_t rc = proc<decltype(&::Dv_InOut)>(Export::Dv_InOut)(To_Ansi(ip).c_str(), data, &d, &s);
    received = d;
    status = s;
    return rc;
}
