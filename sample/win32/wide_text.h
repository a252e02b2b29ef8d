// Texts between the core and the wide-character Windows calls.
#ifndef KARVEL_SAMPLE_WIN32_WIDE_TEXT_H
#define KARVEL_SAMPLE_WIN32_WIDE_TEXT_H

#include <windows.h>

#include <string>

#include "text.h"

inline std::wstring Wide(const Text &text) { return std::wstring(text.begin(), text.end()); }

// The whole text of a window or control.
inline Text Window_Text(HWND window) {
    int n = GetWindowTextLengthW(window);
    std::wstring buffer(n + 1, L'\0');
    n = GetWindowTextW(window, &buffer[0], n + 1);
    return Text(buffer.begin(), buffer.begin() + (n > 0 ? n : 0));
}

#endif
