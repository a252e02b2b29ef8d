#include "log_edit.h"

#include <QTextCursor>

Text LogEdit::text() const { return Double_Breaks(edit_->toPlainText().toStdU16String()); }

void LogEdit::set_text(const Text &text) { edit_->setPlainText(QString::fromStdU16String(Single_Breaks(text))); }

void LogEdit::set_caret(int position) {
    QTextCursor cursor = edit_->textCursor();
    cursor.setPosition(Single_Break_Position(text(), position));
    edit_->setTextCursor(cursor);
}

void LogEdit::set_selected_text(const Text &text) {
    QTextCursor cursor = edit_->textCursor();
    cursor.insertText(QString::fromStdU16String(Single_Breaks(text)));
    edit_->setTextCursor(cursor);
}
