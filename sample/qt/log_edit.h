// The log box Text3 over a QPlainTextEdit. The core counts its lines' CR LF
// as two characters; the widget holds one line break, so texts and caret
// positions are translated on the way in and out.
#ifndef KARVEL_SAMPLE_QT_LOG_EDIT_H
#define KARVEL_SAMPLE_QT_LOG_EDIT_H

#include <QPlainTextEdit>

#include "log_box.h"

class LogEdit : public TextBox {
public:
    explicit LogEdit(QPlainTextEdit *edit) : edit_(edit) {}

    Text text() const override;
    void set_text(const Text &text) override;
    void set_caret(int position) override;
    void set_selected_text(const Text &text) override;

private:
    QPlainTextEdit *edit_;
};

#endif
