/*
 * Starts the Qt front end. While the application object is being made, Qt's log messages are held,
 * and a fatal one ends the process with the no-desktop text and exit code. QtStartGuard installs
 * the holding handler; its Finish restores the earlier handler and replays the held messages to
 * it. CPinApp calls Finish right after app_ is made, then sets the application's name, version,
 * desktop file and icon. Run loads the settings before the dialog opens and stops with exit code
 * 78 on a broken file.
 */
#include "PinApp.h"

#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "PinDialog.h"
#include "ProgramIcon.h"
#include "ProgramOptions.h"
#include "settings/Settings.h"

namespace tarvik {

namespace {

// Holds copies of the context strings, since the context's char pointers are only known to be
// valid during the handler call.
struct HeldMessage {
    QtMsgType type;
    std::string file;
    int line;
    std::string function;
    std::string category;
    QString text;
};

// Guards g_held, because Qt may call the handler from any thread.
std::mutex g_heldMutex;
std::vector<HeldMessage> g_held;
QtMessageHandler g_previousHandler = nullptr;

std::string Copy(const char* text) { return text == nullptr ? std::string() : std::string(text); }

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        // Only the platform plugin fails fatally while the application object is
        // made: there is no desktop to open the dialog on.
        std::fprintf(stderr, "%s\n", NoDesktopText());
        std::fflush(stderr);
        // _Exit ends the process at once, without exit handlers or static destructors.
        std::_Exit(kExitNoDesktop);
    }
    const std::lock_guard<std::mutex> lock(g_heldMutex);
    g_held.push_back(HeldMessage{type, Copy(context.file), context.line, Copy(context.function),
                                 Copy(context.category), text});
}

}  // namespace

QtStartGuard::QtStartGuard() { g_previousHandler = qInstallMessageHandler(HoldMessage); }

QtStartGuard::~QtStartGuard() { Finish(); }

void QtStartGuard::Finish() {
    // active_ makes Finish run only once, so the destructor's call after an explicit Finish does
    // nothing.
    if (!active_) return;
    active_ = false;
    qInstallMessageHandler(g_previousHandler);
    std::vector<HeldMessage> held;
    {
        const std::lock_guard<std::mutex> lock(g_heldMutex);
        // The messages are taken out under the lock and replayed outside it, so the earlier
        // handler is never called with the mutex held.
        held.swap(g_held);
    }
    for (const auto& m : held) {
        const QMessageLogContext context(m.file.empty() ? nullptr : m.file.c_str(), m.line,
                                         m.function.empty() ? nullptr : m.function.c_str(),
                                         m.category.empty() ? nullptr : m.category.c_str());
        // Each message is replayed in the order it arrived, with its original type, text and
        // context; when there is no earlier handler, the messages are dropped.
        if (g_previousHandler != nullptr) g_previousHandler(m.type, context, m.text);
    }
}

CPinApp::CPinApp(int& argc, char** argv) : app_(argc, argv) {
    // Finish is called right after app_ is built, so only messages from making the application
    // object were held.
    start_.Finish();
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
        // The text goes both to stderr and to a box, so it is seen with or without a terminal; 78
        // is the sysexits code for a configuration error.
        return 78;
    }
    CPinDialog dialog;
    // The dialog's result is not used; Run returns 0 once the dialog closes.
    dialog.exec();
    return 0;
}

}  // namespace tarvik
