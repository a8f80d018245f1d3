// Renders the program icon to PNG files at build time, so the installed icon
// is the same drawing the window shows.
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

#include "ProgramIcon.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarvik-icon SIZE OUT.png\n");
        return 64;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int size = std::atoi(argv[1]);
    if (size < 16 || size > 1024) return 64;
    return tarvik::ProgramIconPixmap(size).save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
