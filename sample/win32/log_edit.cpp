/*
 * Reads and changes the log by calls and messages to its EDIT control, passing line ends and
 * positions through unconverted.
 */
#include "log_edit.h"

#include "wide_text.h"

Text LogEdit::text() const { return Window_Text(edit_); }

void LogEdit::set_text(const Text &text) { SetWindowTextW(edit_, Wide(text).c_str()); }

void LogEdit::set_caret(int position) {
    SendMessageW(edit_, EM_SETSEL, position, position);
    SendMessageW(edit_, EM_SCROLLCARET, 0, 0);
}

void LogEdit::set_selected_text(const Text &text) {
    // FALSE means that the replacement cannot be undone.
    SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(Wide(text).c_str()));
}
