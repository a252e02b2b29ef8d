/*
 * Lets the core work on a Qt text widget as if its lines ended in CR LF, by converting line ends
 * in both directions and shortening caret positions to match.
 */
#include "log_edit.h"

#include <QTextCursor>

namespace {

QString Widget_Text(const Text &text) {
    QString out = QString::fromStdU16String(text);
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return out;
}

} // namespace

Text LogEdit::text() const {
    QString shown = edit_->toPlainText();
    shown.replace(QChar('\n'), QStringLiteral("\r\n"));
    return shown.toStdU16String();
}

void LogEdit::set_text(const Text &text) { edit_->setPlainText(Widget_Text(text)); }

void LogEdit::set_caret(int position) {
    // Each CR LF before the position is one character in the widget.
    Text all = text();
    int widget_position = position;
    // In "ab\r\ncd" position 4, before the c, passes one pair and becomes 3.
    for (int i = 0; i + 1 < position && i + 1 < static_cast<int>(all.size()); i++)
        if (all[i] == u'\r' && all[i + 1] == u'\n') widget_position--;
    QTextCursor cursor = edit_->textCursor();
    cursor.setPosition(widget_position);
    edit_->setTextCursor(cursor);
}

void LogEdit::set_selected_text(const Text &text) {
    QTextCursor cursor = edit_->textCursor();
    // Replaces the selection, or inserts at the caret if there is none. textCursor() gave a copy,
    // so it must be set back to move the visible caret.
    cursor.insertText(Widget_Text(text));
    edit_->setTextCursor(cursor);
}
