// The sample program's platform on Windows: LoadLibrary and GetProcAddress,
// the ANSI code page for the library's texts, and the system's time format.
#include <windows.h>

#include "platform.h"

const char *Library_File_Name() { return "Karvel.dll"; }

// The system's text for an error number, without its line end; its place
// for the file's name ("%1", as in "%1 is not a valid Win32 application")
// holds the subject.
static Text System_Error_Text(DWORD code, const std::string &subject) {
    wchar_t buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                             sizeof buffer / sizeof buffer[0], nullptr);
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) n--;
    Text text(buffer, buffer + n);
    if (text.empty()) text = u"error " + Decimal_Text(code);
    Text name = From_Ansi(subject.data(), subject.size());
    for (size_t at = text.find(u"%1"); at != Text::npos; at = text.find(u"%1", at + name.size()))
        text.replace(at, 2, name);
    return text;
}

// The search of LoadLibrary begins in the executable's folder.
void *Library_Load(const std::string &file, Text *reason) {
    HMODULE library = LoadLibraryA(file.c_str());
    if (!library) *reason = System_Error_Text(GetLastError(), file);
    return reinterpret_cast<void *>(library);
}

Library_Proc Library_Symbol(void *library, const char *name, Text *reason) {
    FARPROC proc = GetProcAddress(static_cast<HMODULE>(library), name);
    if (!proc) *reason = System_Error_Text(GetLastError(), name);
    return reinterpret_cast<Library_Proc>(proc);
}

std::string To_Ansi(const Text &text) {
    std::wstring wide(text.begin(), text.end());
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
    return out;
}

Text From_Ansi(const char *bytes, size_t count) {
    int n = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(count), nullptr, 0);
    std::wstring wide(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(count), &wide[0], n);
    return Text(wide.begin(), wide.end());
}

Text Time_Of_Day_Text() {
    wchar_t buffer[64];
    int n = GetTimeFormatW(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, buffer, sizeof buffer / sizeof buffer[0]);
    return n > 1 ? Text(buffer, buffer + n - 1) : Text();
}

float Day_Clock() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return static_cast<float>(now.wHour * 3600.0 + now.wMinute * 60.0 + now.wSecond + now.wMilliseconds / 1000.0);
}
