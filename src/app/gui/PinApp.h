#pragma once

#include <QApplication>

namespace tarvik {

// Qt ends a program whose platform plugin cannot start (no display, or a
// display that does not answer) with a fatal message of its own and abort().
// While it lives, Qt's messages are held back: a fatal one becomes the one line
// of NoDesktopText() and exit status 1; Finish() passes the others on.
class QtStartGuard {
public:
    QtStartGuard();
    ~QtStartGuard();
    QtStartGuard(const QtStartGuard&) = delete;
    QtStartGuard& operator=(const QtStartGuard&) = delete;
    void Finish();

private:
    bool active_ = true;
};

// The application object: one per process. Run() shows the PIN dialog modally
// and returns when it closes; the program then ends.
class CPinApp {
public:
    CPinApp(int& argc, char** argv);
    int Run();

private:
    QtStartGuard start_;  // made before app_, so that it sees app_'s start
    QApplication app_;
};

}  // namespace tarvik
