/*
 * Builds the main window's widgets from the shared description and serves as the form through
 * which the core reads and changes them. The constructor fills widgets_, keyed by object name,
 * before it runs Form_Load, which reaches its controls through that map. From then on clicks and
 * timer ticks go to pelmo_, which calls back with a name and index, and the text methods choose
 * their action by the widget's class. Keys for Text4 take a detour through the event filter before
 * the box sees them.
 */
#include "pelmo_window.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace {

constexpr double CONTROL_FONT_POINTS = 9;

QString From_Text(const char16_t *text) { return QString::fromUtf16(text); }

} // namespace

QString PelmoWindow::Font_Family() {
    const QStringList installed = QFontDatabase::families();
    // The first installed family wins; with neither present the application's default family is
    // used.
    for (const QString &family : {From_Text(Pelmo_Description().log_font), QStringLiteral("IPAPGothic")})
        if (installed.contains(family)) return family;
    return QFont().family();
}

// CustomizeWindowHint turns off the default title bar hints, so just the title, system menu and
// close button are requested, without minimise or maximise.
PelmoWindow::PelmoWindow(DLL_Karvel &dll)
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                               Qt::WindowSystemMenuHint),
      pelmo_(*this, dll) {
    const WindowDescription &d = Pelmo_Description();
    setWindowTitle(From_Text(d.caption));
    setObjectName(QStringLiteral("Pelmo"));
    QFont font(Font_Family());
    font.setPointSizeF(CONTROL_FONT_POINTS);
    setFont(font);

    QMenu *file = menuBar()->addMenu(From_Text(d.menu_caption));
    file->setObjectName(QStringLiteral("mnuFile"));
    QAction *quit = file->addAction(From_Text(d.quit_caption));
    quit->setObjectName(QStringLiteral("mnuQuit"));
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QScreen *screen = QGuiApplication::primaryScreen();
    // Kept in dpi_ as well, because set_text must later size labels at the same scale as build
    // does.
    int dpi = dpi_ = screen ? qRound(screen->logicalDotsPerInchX()) : 96;
    auto *client = new QWidget(this);
    client->setFixedSize(Twips_To_Pixels(d.client_width, dpi), Twips_To_Pixels(d.client_height, dpi));
    setCentralWidget(client);
    build(client, dpi);

    // A member may have this window as its parent: members are destroyed before the QObject base,
    // so the timer leaves the child list before the base deletes its children.
    timer_.setParent(this);
    timer_.setObjectName(QStringLiteral("Timer1"));
    connect(&timer_, &QTimer::timeout, this, [this] { pelmo_.Timer1_Timer(); });

    // The client size is fixed above; the menu bar takes its height from the same window, so it is
    // added here.
    setFixedSize(client->width(), client->height() + menuBar()->sizeHint().height());
    if (screen) move(screen->availableGeometry().center() - rect().center());
    // Must follow build(), since it fills Combo1 by name and add_list_item ignores a name that is
    // not in the map.
    pelmo_.Form_Load();
}

// The widgets are children of client, which owns and deletes them; widgets_ holds plain pointers
// for lookup.
void PelmoWindow::build(QWidget *client, int dpi) {
    const WindowDescription &d = Pelmo_Description();
    for (int i = 0; i < d.control_count; i++) {
        const Control &c = d.controls[i];
        QString caption = From_Text(c.caption);
        Pixel_Rect pixels = Control_Pixels(c, dpi);
        QRect place(pixels.left, pixels.top, pixels.width, pixels.height);
        QWidget *w = nullptr;
        switch (c.kind) {
        case Kind::label: {
            auto *label = new QLabel(caption, client);
            w = label;
            if (c.bold) {
                QFont bold = label->font();
                bold.setBold(true);
                label->setFont(bold);
            }
            // A label grows to its caption, as it does whenever the caption changes.
            place.setWidth(Label_Width(c, c.caption, label->sizeHint().width(), dpi));
            break;
        }
        case Kind::button: {
            auto *button = new QPushButton(caption, client);
            std::string name = c.name;
            // The lambda keeps its own copy of the name, which Click matches against its table of
            // handlers.
            connect(button, &QPushButton::clicked, this, [this, name] { pelmo_.Click(name.c_str()); });
            w = button;
            break;
        }
        case Kind::text_box: {
            auto *box = new QLineEdit(caption, client);
            box->setReadOnly(c.locked);
            box->setCursorPosition(0);
            w = box;
            break;
        }
        case Kind::log_box: {
            auto *edit = new QPlainTextEdit(client);
            edit->setLineWrapMode(QPlainTextEdit::NoWrap);
            edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            QFont log_font(Font_Family());
            log_font.setPointSizeF(d.log_font_points);
            edit->setFont(log_font);
            // log_box() dereferences log_, so nothing may be logged before the loop has passed
            // this control.
            log_ = std::make_unique<LogEdit>(edit);
            w = edit;
            break;
        }
        case Kind::drop_down: w = new QComboBox(client); break;
        case Kind::line: {
            w = new QWidget(client);
            // A plain QWidget paints the palette's Window colour only with this on; the line is a
            // thin filled rectangle.
            w->setAutoFillBackground(true);
            QPalette palette = w->palette();
            palette.setColor(QPalette::Window, Qt::black);
            w->setPalette(palette);
            break;
        }
        // Goes on to the next control, past the naming and placing below: timer_ stands in for
        // this one and has no widget.
        case Kind::timer: continue;
        }
        // The same key that widget() computes, so the two must keep using Object_Name.
        QString name = QString::fromStdString(Object_Name(c.name, c.index));
        w->setObjectName(name);
        w->setGeometry(place);
        w->setVisible(!c.hidden);
        widgets_.insert(name, w);
    }
    // Placed after the loop because widget() finds Text4 only once it is in the map.
    widget("Text4", -1)->installEventFilter(this);
}

QWidget *PelmoWindow::widget(const char *name, int index) const {
    // An unknown name gives a null pointer. qobject_cast passes null through, so the callers then
    // do nothing or return an empty text.
    return widgets_.value(QString::fromStdString(Object_Name(name, index)));
}

Text PelmoWindow::text(const char *name, int index) {
    QWidget *w = widget(name, index);
    if (auto *label = qobject_cast<QLabel *>(w)) return label->text().toStdU16String();
    if (auto *button = qobject_cast<QPushButton *>(w)) return button->text().toStdU16String();
    if (auto *box = qobject_cast<QLineEdit *>(w)) return box->text().toStdU16String();
    // Read through log_ so that the line ends come back as CR LF.
    if (qobject_cast<QPlainTextEdit *>(w)) return log_->text();
    return Text();
}

void PelmoWindow::set_text(const char *name, int index, const Text &text) {
    QWidget *w = widget(name, index);
    QString shown = QString::fromStdU16String(text);
    if (auto *label = qobject_cast<QLabel *>(w)) {
        label->setText(shown);
        const Control *c = Find_Control(name, index);
        // sizeHint is measured after setText, so it reflects the new caption. The control is
        // passed along because its drawn width is the minimum for the default caption.
        label->resize(Label_Width(*c, text, label->sizeHint().width(), dpi_), label->height());
    } else if (auto *button = qobject_cast<QPushButton *>(w)) {
        button->setText(shown);
    } else if (auto *box = qobject_cast<QLineEdit *>(w)) {
        // A text wider than its box shows its beginning.
        box->setText(shown);
        box->setCursorPosition(0);
    } else if (qobject_cast<QPlainTextEdit *>(w)) {
        log_->set_text(text);
    }
}

void PelmoWindow::set_back_color(const char *name, int index, Color color) {
    QWidget *w = widget(name, index);
    if (!w) return;
    // Without this a label does not paint its background, and the palette change would not show.
    w->setAutoFillBackground(true);
    QPalette palette = w->palette();
    palette.setColor(QPalette::Window, QColor(color.red, color.green, color.blue));
    w->setPalette(palette);
}

void PelmoWindow::add_list_item(const char *name, const Text &item) {
    if (auto *list = qobject_cast<QComboBox *>(widget(name, -1))) list->addItem(QString::fromStdU16String(item));
}

void PelmoWindow::set_list_index(const char *name, int item) {
    if (auto *list = qobject_cast<QComboBox *>(widget(name, -1))) list->setCurrentIndex(item);
}

void PelmoWindow::schedule_ticks(int milliseconds) {
    // Starting a timer that is already running restarts it with the new interval; zero or a
    // negative value stops it.
    if (milliseconds > 0) timer_.start(milliseconds);
    else timer_.stop();
}

// The MAC key filter, before Text4 takes a typed character.
bool PelmoWindow::eventFilter(QObject *watched, QEvent *event) {
    // Returning true keeps the whole event from the box, so text still being composed is not shown
    // there and only the filtered commit goes in.
    if (event->type() == QEvent::InputMethod) {
        // What an input method commits is typed too, a character at a time.
        QString passed;
        // A commit of "a-g" passes as "A-": the filter raises the a, keeps the hyphen and returns
        // 0 for the g.
        for (QChar typed : static_cast<QInputMethodEvent *>(event)->commitString())
            if (char16_t c = Mac_Key_Filter(typed.unicode())) passed += QChar(c);
        // The cast relies on the filter being installed on Text4 alone, which build creates as a
        // QLineEdit.
        static_cast<QLineEdit *>(watched)->insert(passed);
        return true;
    }
    if (event->type() != QEvent::KeyPress) return QMainWindow::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    // A key held with Alt types no character into the box.
    if (key->modifiers() & (Qt::AltModifier | Qt::MetaModifier)) return true;
    // Keys such as the arrows carry no text; they fail the size test below and go on to the box.
    QString typed = key->text();
    // Tab moves the focus on and Delete deletes: neither is a typed
    // character, though X gives Delete the text DEL.
    if (typed.size() != 1 || key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab || key->key() == Qt::Key_Delete)
        return false;
    // Three outcomes follow: g gives 0 and is swallowed, A is unchanged and left to the box, and a
    // is swallowed with A inserted in its place.
    char16_t passed = Mac_Key_Filter(typed.at(0).unicode());
    if (passed == 0) return true;
    // Leaving an unchanged character to the box also keeps Backspace working, as character 8
    // passes the filter but must delete, not be inserted.
    if (passed == typed.at(0).unicode()) return false;
    static_cast<QLineEdit *>(watched)->insert(QString(QChar(passed)));
    return true;
}
