// KarvelSample with Qt Widgets: the one window over the library, which is
// loaded when the first button needs it.
#include <QApplication>

#include "pelmo_window.h"
#include "platform.h"

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    DLL_Karvel dll(Library_File_Name());
    PelmoWindow window(dll);
    window.show();
    return application.exec();
}
