// The log box Text3 over a multi-line EDIT control, which holds its line
// ends as CR LF and counts characters as the core does.
#ifndef KARVEL_SAMPLE_WIN32_LOG_EDIT_H
#define KARVEL_SAMPLE_WIN32_LOG_EDIT_H

#include <windows.h>

#include "log_box.h"

class LogEdit : public TextBox {
public:
    explicit LogEdit(HWND edit) : edit_(edit) {}

    Text text() const override;
    void set_text(const Text &text) override;
    void set_caret(int position) override;
    void set_selected_text(const Text &text) override;

private:
    HWND edit_;
};

#endif
