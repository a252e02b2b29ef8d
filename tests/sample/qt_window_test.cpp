// The Qt window as a user meets it, on Qt's offscreen platform at 96 dpi:
// its frame, every control's place and size, the fonts, the menu, the key
// filter on real key events, the timer, and a click on each button
// reaching its handler (with no library to load, each says so in the log).
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include "pelmo_window.h"

// Each test slot works on a freshly built and exposed window: init makes it before the slot runs
// and cleanup destroys it after, so texts, focus and timer state do not pass from one slot to the
// next. The slots find controls through findChild by object name, act on them with synthetic Qt
// events or through the window's own methods, and read the result back from the widgets. The
// library object is shared by all slots and names a file that can't be loaded, so a handler that
// needs the library ends in a log message.
class QtWindowTest : public QObject {
    Q_OBJECT

    DLL_Karvel dll{"libKarvel-missing.so"};
    // Declared after dll, so that it is destroyed before the library object it was built with,
    // even if cleanup has not run.
    std::unique_ptr<PelmoWindow> window;

    // The widget's plain text has one "\n" per line end, while log_box().text() gives "\r\n" for
    // the same content. Expected strings must follow the route they are read by.
    QString log() { return window->findChild<QPlainTextEdit *>("Text3")->toPlainText(); }

private slots:
    // When a check fails here, Qt Test skips the slot and goes on to the next one, so the slots
    // may use window without a null check.
    void init() {
        window = std::make_unique<PelmoWindow>(dll);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }
    void cleanup() { window.reset(); }

    void fixedSizeCaptionAndFrame() {
        // The pixel sizes below hold at 96 dpi, so another resolution is reported first as the
        // cause.
        QCOMPARE(qRound(window->screen()->logicalDotsPerInchX()), 96);
        QCOMPARE(window->windowTitle(), QStringLiteral("KARVEL Sample Program Ver. 2.00"));
        QCOMPARE(window->centralWidget()->size(), QSize(748, 405));
        // Equal minimum and maximum sizes are what keeps the user from resizing the window.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QCOMPARE(window->height(), 405 + window->menuBar()->height());
        Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QRect screen = window->screen()->availableGeometry();
        // Centred before the frame was known: within its width.
        QVERIFY(qAbs(window->geometry().center().x() - screen.center().x()) <= 3);
        QVERIFY(qAbs(window->geometry().center().y() - screen.center().y()) <= 3);
    }

    // Walks the description table and compares it with the live widgets. The table counts in
    // twips, 1440 to the inch, so at 96 dpi one pixel is 15 twips: a width of 855 becomes 57.
    void everyControlAtItsPlaceInPixels() {
        const WindowDescription &d = Pelmo_Description();
        int checked = 0;
        for (int i = 0; i < d.control_count; i++) {
            const Control &c = d.controls[i];
            // A timer has no widget to measure, and lines are left to the check of Line3 after the
            // loop.
            if (c.kind == Kind::timer || c.kind == Kind::line) continue;
            QString name = QString::fromStdString(Object_Name(c.name, c.index));
            auto *w = window->findChild<QWidget *>(name);
            QVERIFY2(w, qPrintable(name));
            QCOMPARE(w->pos(), QPoint(c.left / 15, c.top / 15));
            QCOMPARE(w->height(), c.height / 15);
            // Labels grow to their captions; everything else keeps its size.
            if (c.kind == Kind::label) QVERIFY2(w->width() >= c.width / 15, qPrintable(name));
            else QCOMPARE(w->width(), c.width / 15);
            // isHidden tells whether the control itself was hidden, whatever the state of its
            // parents.
            QCOMPARE(w->isHidden(), c.hidden);
            checked++;
        }
        // The count makes the test fail if the table shrinks or the skip above takes in more kinds
        // than it should.
        QCOMPARE(checked, 88);
        QCOMPARE(window->findChild<QWidget *>("Line3")->geometry(), QRect(239, 0, 2, 352));
        QCOMPARE(window->findChild<QLabel *>("Label14_0")->text(), QStringLiteral("-------"));
        QCOMPARE(window->findChild<QLineEdit *>("Text10_15")->text(), QStringLiteral("-"));
        QVERIFY(window->findChild<QLineEdit *>("Text9")->isReadOnly());
        QVERIFY(!window->findChild<QLineEdit *>("Text2")->isReadOnly());
    }

    void fonts() {
        QCOMPARE(PelmoWindow::Font_Family(), QStringLiteral("IPAPGothic"));
        QFont log_font = window->findChild<QPlainTextEdit *>("Text3")->font();
        QCOMPARE(log_font.family(), QStringLiteral("IPAPGothic"));
        // 9.75 points are 13 pixels at 96 dpi (9.75 * 96 / 72).
        QCOMPARE(log_font.pointSizeF(), 9.75);
        QVERIFY(window->findChild<QLabel *>("Label7")->font().bold());
        QVERIFY(window->findChild<QLabel *>("Label1")->font().bold());
        QVERIFY(!window->findChild<QLabel *>("Label2")->font().bold());
        auto *log_box = window->findChild<QPlainTextEdit *>("Text3");
        QCOMPARE(log_box->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(log_box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(log_box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }

    void menuQuitClosesTheWindow() {
        QList<QAction *> menus = window->menuBar()->actions();
        QCOMPARE(menus.size(), 1);
        QCOMPARE(menus[0]->text(), QStringLiteral("ファイル(&F)"));
        QList<QAction *> items = menus[0]->menu()->actions();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0]->text(), QStringLiteral("終了(&X)"));
        // Triggering the action runs its handler before the call returns, so the window can be
        // tested at once. The object itself lives on until cleanup.
        items[0]->trigger();
        QVERIFY(!window->isVisible());
    }

    void macKeyFilterOnTypedKeys() {
        auto *box = window->findChild<QLineEdit *>("Text4");
        box->clear();
        box->setFocus();
        // The filter raises 'a' to 'A', drops ':', 'g', the space and the return, and passes
        // "F-5", which leaves "AF-5".
        QTest::keyClicks(box, "a:g F-5\r");
        QCOMPARE(box->text(), QStringLiteral("AF-5"));
        QTest::keyClick(box, Qt::Key_Backspace);
        QCOMPARE(box->text(), QStringLiteral("AF-"));
        // Delete types no character (X gives it the text DEL): it deletes as usual.
        QTest::keyClick(box, Qt::Key_Home);
        // The caret stands before the 'A' after Home, so Delete takes that letter and "AF-"
        // becomes "F-".
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_Delete, QString(QChar(0x7F)), Qt::NoModifier);
        QCOMPARE(box->text(), QStringLiteral("F-"));
        // Text from an input method passes the same filter; Alt types nothing.
        QInputMethodEvent committed;
        // The caret is still at the start: 'b' and 'c' go in raised, while the full-width letter
        // and the colon are dropped, giving "BC" before "F-".
        committed.setCommitString(QStringLiteral("bｇ:c"));
        QApplication::sendEvent(box, &committed);
        QCOMPARE(box->text(), QStringLiteral("BCF-"));
        QTest::keyClick(box, Qt::Key_A, Qt::AltModifier);
        QCOMPARE(box->text(), QStringLiteral("BCF-"));
        // Tab must still move the focus on and not be swallowed by the filter.
        QTest::keyClick(box, Qt::Key_Tab);
        QVERIFY(!box->hasFocus());
    }

    void timerTicksOnlyWithAnInterval() {
        auto *timer = window->findChild<QTimer *>("Timer1");
        QVERIFY(timer && !timer->isActive());
        window->set_timer_enabled(true);
        window->set_timer_interval(0);
        // The enabled state is kept apart from the running QTimer: with an interval of 0 the
        // window reports enabled while nothing ticks.
        QVERIFY(window->timer_enabled());
        QVERIFY(!timer->isActive());
        window->set_timer_interval(500);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 500);
        window->set_timer_enabled(false);
        QVERIFY(!timer->isActive());
    }

    void eachButtonReachesItsHandler() {
        for (int n = 1; n <= 10; n++) {
            QString name = QStringLiteral("Command%1").arg(n);
            auto *button = window->findChild<QPushButton *>(name);
            QVERIFY2(button, qPrintable(name));
            // Emptied before each press, so that startsWith judges this button's output and not
            // that of the one before.
            window->log_box().set_text(u"");
            QTest::mouseClick(button, Qt::LeftButton);
            // Command3 just prints instructions and needs no library, so it is the one button
            // without the load message.
            if (n == 3)
                QVERIFY(log().startsWith(
                    QStringLiteral("-------------------------------\n新しいＩＰアドレスの設定方法\n")));
            else
                QVERIFY2(log().startsWith(QStringLiteral("ライブラリ libKarvel-missing.so を読み込めません：")),
                         qPrintable(name + ": " + log()));
        }
    }

    void logBoxCountsALineEndAsTwoCharacters() {
        TextBox &box = window->log_box();
        Log_Append(box, u"one\r\ntwo\r\n");
        QCOMPARE(log(), QStringLiteral("one\ntwo\n"));
        QCOMPARE(box.text(), Text(u"one\r\ntwo\r\n"));
        auto *edit = window->findChild<QPlainTextEdit *>("Text3");
        QTextCursor cursor = edit->textCursor();
        // Selects "ne" in the first line. An append that wrote at the cursor would replace it.
        cursor.setPosition(1);
        cursor.setPosition(3, QTextCursor::KeepAnchor);
        edit->setTextCursor(cursor);
        Log_Append(box, u"three");
        QCOMPARE(log(), QStringLiteral("one\ntwo\nthree"));
        // The widget counts 4 + 4 + 5 = 13 characters, where the box's own count is 15 with two
        // for each line end.
        QCOMPARE(edit->textCursor().position(), 13);
    }
};

QTEST_MAIN(QtWindowTest)
#include "qt_window_test.moc"
