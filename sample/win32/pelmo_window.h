// The main window in plain Win32: child controls built from the window
// description, each with its name as the window property "KarvelName" (an
// atom) so that tests and scripts find it, and each click, key and timer
// tick handed to the core.
#ifndef KARVEL_SAMPLE_WIN32_PELMO_WINDOW_H
#define KARVEL_SAMPLE_WIN32_PELMO_WINDOW_H

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dll_karvel.h"
#include "form.h"
#include "log_edit.h"
#include "pelmo.h"

class PelmoWindow : public Form {
public:
    PelmoWindow(DLL_Karvel &dll, HINSTANCE instance);
    ~PelmoWindow() override;
    HWND handle() const { return window_; }

    Text text(const char *name, int index) override;
    void set_text(const char *name, int index, const Text &text) override;
    void set_back_color(const char *name, int index, Color color) override;
    void add_list_item(const char *name, const Text &item) override;
    void set_list_index(const char *name, int item) override;
    TextBox &log_box() override { return *log_; }
    using Form::set_text;

private:
    struct Child {
        HWND window;
        const Control *control;
        bool colored = false;
        COLORREF color = 0;
    };

    Pelmo pelmo_;
    HWND window_ = nullptr;
    std::map<std::string, Child> children_;
    std::vector<std::string> ids_; // control id - FIRST_ID to name
    std::unique_ptr<LogEdit> log_;
    HFONT font_ = nullptr, bold_font_ = nullptr, log_font_ = nullptr;
    std::map<COLORREF, HBRUSH> brushes_;

    static LRESULT CALLBACK Window_Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK Mac_Box_Proc(HWND box, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void build(HINSTANCE instance, int dpi);
    Child *child(const char *name, int index);
    void fit_label(const Child &label);
    HBRUSH brush(COLORREF color);
    void schedule_ticks(int milliseconds) override;
};

#endif
