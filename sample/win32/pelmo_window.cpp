/*
 * Builds the main window and its controls with the Windows API and serves as the form the core
 * works on. The constructor creates the window, build() adds the controls, and Form_Load then
 * fills them. Clicks and timer messages travel from Window_Proc through handle() to pelmo_, whose
 * calls back find their control by object name in children_. Control ids and ids_ must stay in
 * step, because a click's id is turned into an index. Text4 has its own procedure, which filters
 * typed characters first.
 */
#include "pelmo_window.h"

#include <math.h>

#include "wide_text.h"

namespace {

const wchar_t CLASS_NAME[] = L"KarvelSamplePelmo";
// The property that holds an atom of the control's object name, set in build() and removed at
// WM_DESTROY.
const wchar_t NAME_PROPERTY[] = L"KarvelName";
// Ids clear of IDOK and IDCANCEL, which Enter and Esc send as in a dialog.
constexpr int FIRST_ID = 100;
// Far above the ids counted up from FIRST_ID, so that the menu item and the controls do not
// collide in WM_COMMAND.
constexpr int QUIT_ID = 40001;
constexpr UINT_PTR TIMER_ID = 1;
constexpr int CONTROL_POINTS = 9;
const DWORD STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;

// The procedure Text4 had before build() replaced it. It is shared by the whole file because
// Mac_Box_Proc is static and receives no object.
WNDPROC mac_box_default = nullptr;

// A negative height asks for the size of the characters without internal leading: 9 points at 96
// dpi gives -12.
int Font_Height(double points, int dpi) { return -static_cast<int>(lround(points * dpi / 72)); }

// The caller owns the font. The character set and family guide Windows to a substitute when the
// named face is not installed.
HFONT Japanese_Font(double points, int dpi, int weight) {
    return CreateFontW(Font_Height(points, dpi), 0, 0, 0, weight, FALSE, FALSE, FALSE, SHIFTJIS_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, VARIABLE_PITCH | FF_SWISS,
                       Wide(Pelmo_Description().log_font).c_str());
}

} // namespace

PelmoWindow::PelmoWindow(DLL_Karvel &dll, HINSTANCE instance) : pelmo_(*this, dll) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = Window_Proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    window_class.lpszClassName = CLASS_NAME;
    RegisterClassW(&window_class);

    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    const WindowDescription &d = Pelmo_Description();
    font_ = Japanese_Font(CONTROL_POINTS, dpi, FW_NORMAL);
    bold_font_ = Japanese_Font(CONTROL_POINTS, dpi, FW_BOLD);
    log_font_ = Japanese_Font(d.log_font_points, dpi, FW_NORMAL);

    // The popup belongs to the menu and the menu to the window, which destroys both with itself,
    // so the destructor does not free them.
    HMENU menu = CreateMenu();
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, QUIT_ID, Wide(d.quit_caption).c_str());
    AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(file), Wide(d.menu_caption).c_str());

    // The client area as drawn, the frame around it, centred on the screen.
    RECT frame = {0, 0, Twips_To_Pixels(d.client_width, dpi), Twips_To_Pixels(d.client_height, dpi)};
    // Grows the rectangle outwards by the borders, title and menu bar (TRUE), so left and top turn
    // negative and the size must be taken as a difference.
    AdjustWindowRectEx(&frame, STYLE, TRUE, 0);
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    // The last argument hands this object to Window_Proc, which needs it while the call is still
    // running.
    window_ = CreateWindowExW(0, CLASS_NAME, Wide(d.caption).c_str(), STYLE, x, y, width, height, nullptr, menu,
                              instance, this);
    build(instance, dpi);
    pelmo_.Form_Load();
}

PelmoWindow::~PelmoWindow() {
    // The window goes first, since its controls use the fonts and brushes deleted below and
    // WM_DESTROY still reads children_. After the user has closed it, IsWindow is false.
    if (IsWindow(window_)) DestroyWindow(window_);
    for (auto &[color, brush] : brushes_) DeleteObject(brush);
    DeleteObject(font_);
    DeleteObject(bold_font_);
    DeleteObject(log_font_);
}

void PelmoWindow::build(HINSTANCE instance, int dpi) {
    const WindowDescription &d = Pelmo_Description();
    for (int i = 0; i < d.control_count; i++) {
        const Control &c = d.controls[i];
        // A timer has no child window; schedule_ticks runs it on the main window. Skipping it here
        // leaves no gap in the ids.
        if (c.kind == Kind::timer) continue;
        const wchar_t *window_class = L"STATIC";
        DWORD style = WS_CHILD | (c.hidden ? 0 : WS_VISIBLE), ex_style = 0;
        switch (c.kind) {
        // SS_NOPREFIX shows an '&' in a caption as it is, not as an underline.
        case Kind::label: style |= SS_LEFT | SS_NOPREFIX; break;
        case Kind::button:
            window_class = L"BUTTON";
            style |= BS_PUSHBUTTON | WS_TABSTOP;
            break;
        case Kind::text_box:
            window_class = L"EDIT";
            style |= ES_AUTOHSCROLL | WS_TABSTOP | (c.locked ? ES_READONLY : 0);
            ex_style = WS_EX_CLIENTEDGE;
            break;
        case Kind::log_box:
            window_class = L"EDIT";
            // ES_WANTRETURN lets Enter start a new line here, where the dialog handling of the
            // message loop would otherwise take it.
            style |=
                ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP;
            ex_style = WS_EX_CLIENTEDGE;
            break;
        case Kind::drop_down:
            window_class = L"COMBOBOX";
            style |= CBS_DROPDOWNLIST;
            break;
        case Kind::line: style |= SS_BLACKRECT; break;
        case Kind::timer: break;
        }
        Pixel_Rect r = Control_Pixels(c, dpi);
        // The third window created gets id 102, and its name is stored at ids_[2].
        int id = FIRST_ID + static_cast<int>(ids_.size());
        std::string name = Object_Name(c.name, c.index);
        HWND w =
            CreateWindowExW(ex_style, window_class, Wide(c.caption).c_str(), style, r.left, r.top, r.width, r.height,
                            window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
        // Must come before fit_label, which measures with the font the control reports.
        SendMessageW(w, WM_SETFONT,
                     reinterpret_cast<WPARAM>(c.kind == Kind::log_box ? log_font_
                                              : c.bold                ? bold_font_
                                                                      : font_),
                     FALSE);
        std::wstring wide_name(name.begin(), name.end());
        // Adding a global atom raises its reference count, which is matched by one delete at
        // WM_DESTROY.
        SetPropW(w, NAME_PROPERTY, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GlobalAddAtomW(wide_name.c_str()))));
        ids_.push_back(name);
        // The pointer refers to the description's own array, which must outlive the window.
        children_[name] = {w, &c};
        if (c.kind == Kind::label) fit_label(children_[name]);
        // A box's text starts at its border: the boxes were drawn for a
        // font narrower than its stand-ins.
        if (c.kind == Kind::text_box) SendMessageW(w, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELPARAM(0, 0));
        if (c.kind == Kind::log_box) {
            // Zero lifts the default limit of about 32,000 characters to the largest the control
            // allows.
            SendMessageW(w, EM_SETLIMITTEXT, 0, 0);
            log_ = std::make_unique<LogEdit>(w);
        }
    }
    HWND mac_box = children_["Text4"].window;
    // Done after the loop, when Text4 exists. The old procedure is kept because Mac_Box_Proc
    // passes on to it whatever it does not drop.
    mac_box_default =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(mac_box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Mac_Box_Proc)));
}

// A label grows to its caption, as it does whenever the caption changes.
void PelmoWindow::fit_label(const Child &label) {
    Text caption = Window_Text(label.window);
    HDC dc = GetDC(label.window);
    // A device context starts with the system font, so the label's own font is selected for
    // measuring and the old one put back before release.
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(label.window, WM_GETFONT, 0, 0)));
    SIZE extent = {};
    std::wstring wide = Wide(caption);
    GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent);
    int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    SelectObject(dc, old);
    ReleaseDC(label.window, dc);
    RECT place;
    GetWindowRect(label.window, &place);
    // SWP_NOMOVE makes the two zeros irrelevant: only the width changes, and the height is the
    // present one.
    SetWindowPos(label.window, nullptr, 0, 0, Label_Width(*label.control, caption, extent.cx, dpi),
                 place.bottom - place.top, SWP_NOMOVE | SWP_NOZORDER);
}

PelmoWindow::Child *PelmoWindow::child(const char *name, int index) {
    // find, unlike operator[], adds no empty entry for an unknown name; callers get null and do
    // nothing or return an empty text.
    auto found = children_.find(Object_Name(name, index));
    return found == children_.end() ? nullptr : &found->second;
}

Text PelmoWindow::text(const char *name, int index) {
    Child *c = child(name, index);
    return c ? Window_Text(c->window) : Text();
}

void PelmoWindow::set_text(const char *name, int index, const Text &text) {
    Child *c = child(name, index);
    if (!c) return;
    SetWindowTextW(c->window, Wide(text).c_str());
    // Follows SetWindowTextW because fit_label reads the caption back from the window.
    if (c->control->kind == Kind::label) fit_label(*c);
}

void PelmoWindow::set_back_color(const char *name, int index, Color color) {
    Child *c = child(name, index);
    if (!c) return;
    c->colored = true;
    c->color = RGB(color.red, color.green, color.blue);
    // The colour is only stored above; the repaint makes the control ask for it with
    // WM_CTLCOLORSTATIC.
    InvalidateRect(c->window, nullptr, TRUE);
}

void PelmoWindow::add_list_item(const char *name, const Text &item) {
    if (Child *c = child(name, -1))
        SendMessageW(c->window, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
}

void PelmoWindow::set_list_index(const char *name, int item) {
    if (Child *c = child(name, -1)) SendMessageW(c->window, CB_SETCURSEL, item, 0);
}

void PelmoWindow::schedule_ticks(int milliseconds) {
    // Setting the same id again replaces the running timer, so the new interval counts from now.
    if (milliseconds > 0) SetTimer(window_, TIMER_ID, milliseconds, nullptr);
    else KillTimer(window_, TIMER_ID);
}

// One brush per colour, created on first use and stored through the reference. It must stay alive
// after handle() returns it for painting, so the destructor is what deletes it.
HBRUSH PelmoWindow::brush(COLORREF color) {
    HBRUSH &b = brushes_[color];
    if (!b) b = CreateSolidBrush(color);
    return b;
}

LRESULT CALLBACK PelmoWindow::Window_Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto *self = static_cast<PelmoWindow *>(reinterpret_cast<CREATESTRUCTW *>(lparam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // Set here because handle() uses window_ for messages that arrive before CreateWindowExW
        // has returned.
        self->window_ = window;
    }
    auto *self = reinterpret_cast<PelmoWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent ahead of WM_NCCREATE, such as WM_GETMINMAXINFO, find no object yet and get the
    // default treatment.
    return self ? self->handle(message, wparam, lparam) : DefWindowProcW(window, message, wparam, lparam);
}

LRESULT PelmoWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_COMMAND: {
        int id = LOWORD(wparam);
        // A high word of zero marks a menu choice.
        if (id == QUIT_ID && HIWORD(wparam) == 0) {
            DestroyWindow(window_);
            return 0;
        }
        // Id 102 gives index 2. An id below FIRST_ID would wrap to a huge index, and the test
        // below turns it away.
        size_t child_index = static_cast<size_t>(id - FIRST_ID);
        if (HIWORD(wparam) == BN_CLICKED && id >= FIRST_ID && child_index < ids_.size())
            pelmo_.Click(ids_[child_index].c_str());
        return 0;
    }
    case WM_TIMER:
        if (wparam == TIMER_ID) pelmo_.Timer1_Timer();
        return 0;
    // Read-only EDIT controls send this message as well as STATIC ones, hence the test for a text
    // box.
    case WM_CTLCOLORSTATIC: {
        // Labels show their colour (the window's own unless one was set);
        // a locked box stays white like one that can be typed into.
        HDC dc = reinterpret_cast<HDC>(wparam);
        HWND control = reinterpret_cast<HWND>(lparam);
        for (auto &[name, c] : children_) {
            if (c.window != control) continue;
            COLORREF color = c.colored                           ? c.color
                             : c.control->kind == Kind::text_box ? RGB(255, 255, 255)
                                                                 : GetSysColor(COLOR_BTNFACE);
            // This colours the ground behind the characters and the returned brush fills the rest,
            // so both need the same colour.
            SetBkColor(dc, color);
            return reinterpret_cast<LRESULT>(brush(color));
        }
        break;
    }
    case WM_DESTROY:
        // The main window gets this message before its children are destroyed, so their properties
        // can still be removed.
        KillTimer(window_, TIMER_ID);
        // Each control's name is a global atom: given back before it goes.
        for (auto &named : children_) {
            HANDLE atom = RemovePropW(named.second.window, NAME_PROPERTY);
            GlobalDeleteAtom(static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(atom)));
        }
        // Makes GetMessageW return 0, which ends the loop in WinMain.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
}

// The MAC key filter, before Text4 takes a typed character.
LRESULT CALLBACK PelmoWindow::Mac_Box_Proc(HWND box, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CHAR) {
        // Backspace arrives as character 8 and passes, a continues as A, and g gives 0 and is
        // dropped without reaching the box.
        char16_t passed = Mac_Key_Filter(static_cast<char16_t>(wparam));
        if (passed == 0) return 0;
        wparam = passed;
    }
    return CallWindowProcW(mac_box_default, box, message, wparam, lparam);
}
