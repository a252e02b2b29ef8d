// The main window in Qt Widgets: the controls built from the window
// description, named as there, each click and the timer handed to the core.
#ifndef KARVEL_SAMPLE_QT_PELMO_WINDOW_H
#define KARVEL_SAMPLE_QT_PELMO_WINDOW_H

#include <QHash>
#include <QMainWindow>
#include <QTimer>

#include <memory>

#include "dll_karvel.h"
#include "form.h"
#include "log_edit.h"
#include "pelmo.h"

class QPlainTextEdit;

class PelmoWindow : public QMainWindow, public Form {
public:
    explicit PelmoWindow(DLL_Karvel &dll);

    // The family of the window's texts: the one the program was drawn
    // with where it is installed, otherwise a Japanese proportional gothic.
    static QString Font_Family();

    Text text(const char *name, int index) override;
    void set_text(const char *name, int index, const Text &text) override;
    void set_back_color(const char *name, int index, Color color) override;
    void add_list_item(const char *name, const Text &item) override;
    void set_list_index(const char *name, int item) override;
    TextBox &log_box() override { return *log_; }
    using Form::set_text;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Pelmo pelmo_;
    QHash<QString, QWidget *> widgets_;
    std::unique_ptr<LogEdit> log_;
    QTimer timer_;

    void build(QWidget *client, int dpi);
    QWidget *widget(const char *name, int index) const;
    void schedule_ticks(int milliseconds) override;
};

#endif
