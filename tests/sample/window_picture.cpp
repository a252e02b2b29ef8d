// Takes the picture of the Qt window for the documentation: inside a test
// network of its own with the simulated unit of the window's defaults, it
// shows the window on the display (with its window manager's frame),
// presses Command6, Command4 and Command5, and saves the screen's part
// that holds the framed window.
//   sample_window_picture OUT.png
#include <stdio.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QScreen>

#include "pelmo_window.h"
#include "sim_network.h"

namespace {

void Settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sample_window_picture OUT.png\n");
        return 2;
    }
    SampleNetwork network;
    if (!network.enter_and_start()) return 1;
    QApplication application(argc, argv);
    DLL_Karvel dll(KARVEL_SHARED_LIBRARY);
    PelmoWindow window(dll);
    window.show();
    // The window manager's frame is the sign that the window is managed.
    QElapsedTimer clock;
    clock.start();
    while (window.frameGeometry() == window.geometry() && clock.elapsed() < 10000) Settle(50);
    for (const char *button : {"Command6", "Command4", "Command5"}) {
        window.findChild<QPushButton *>(button)->click();
        Settle(100);
    }
    Settle(500);
    QRect frame = window.frameGeometry();
    QPixmap shot = window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (!shot.save(argv[1])) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    printf("%s: %dx%d\n", argv[1], shot.width(), shot.height());
    return 0;
}
