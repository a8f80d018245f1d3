#pragma once

#include <QApplication>

namespace tarvik {

// The application object: one per process. Run() shows the PIN dialog modally
// and returns when it closes; the program then ends.
class CPinApp {
public:
    CPinApp(int& argc, char** argv);
    int Run();

private:
    QApplication app_;
};

}  // namespace tarvik
