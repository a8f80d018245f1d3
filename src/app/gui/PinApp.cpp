#include "PinApp.h"

#include <QMessageBox>
#include <cstdio>

#include "PinDialog.h"
#include "ProgramIcon.h"
#include "settings/Settings.h"

namespace tarvik {

CPinApp::CPinApp(int& argc, char** argv) : app_(argc, argv) {
    QApplication::setApplicationName(QStringLiteral("Tarvik"));
    QApplication::setApplicationVersion(QStringLiteral(TARVIK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tarvik"));
    QApplication::setWindowIcon(ProgramIcon());
}

int CPinApp::Run() {
    // The card format depends on the settings: a broken file stops the program
    // with its own text rather than running on defaults the user did not mean.
    if (auto error = LoadSettings()) {
        std::fprintf(stderr, "%s\n", error->c_str());
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Tarvik"),
                        QString::fromUtf8(error->c_str()), QMessageBox::Ok);
        box.exec();
        return 78;
    }
    CPinDialog dialog;
    dialog.exec();
    return 0;
}

}  // namespace tarvik
