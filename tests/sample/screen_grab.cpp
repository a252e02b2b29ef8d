// Takes the picture of a window that another program shows: it waits for
// SIGNAL.ready, which holds the window's place on the screen as
// "left top width height", saves that part of the screen and writes
// SIGNAL.done (windows/window_driver.cpp is the other side).
//   sample_screen_grab SIGNAL OUT.png
#include <stdio.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: sample_screen_grab SIGNAL OUT.png\n");
        return 2;
    }
    std::string signal = argv[1];
    QGuiApplication application(argc, argv);
    FILE *ready = nullptr;
    for (int tries = 0; tries < 1200 && !(ready = fopen((signal + ".ready").c_str(), "r")); tries++) usleep(100000);
    if (!ready) {
        fprintf(stderr, "no window to take: %s.ready did not come\n", signal.c_str());
        return 1;
    }
    int left = 0, top = 0, width = 0, height = 0;
    int fields = fscanf(ready, "%d %d %d %d", &left, &top, &width, &height);
    fclose(ready);
    // The window's last paint has reached the screen once the events so far are handled.
    QGuiApplication::processEvents();
    usleep(500000);
    QPixmap shot = fields == 4 ? QGuiApplication::primaryScreen()->grabWindow(0, left, top, width, height) : QPixmap();
    bool saved = !shot.isNull() && shot.save(argv[2]);
    FILE *done = fopen((signal + ".done").c_str(), "w");
    if (done) fclose(done);
    if (!saved) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    printf("%s: %dx%d\n", argv[2], shot.width(), shot.height());
    return 0;
}
