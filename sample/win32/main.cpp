// KarvelSample for Windows: the one window over Karvel.dll, which is loaded
// when the first button needs it.
#include <windows.h>

#include "pelmo_window.h"
#include "platform.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    DLL_Karvel dll(Library_File_Name());
    PelmoWindow window(dll, instance);
    ShowWindow(window.handle(), show);
    UpdateWindow(window.handle());
    MSG message;
    // Tab moves the focus from control to control, as in a dialog.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(window.handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}
