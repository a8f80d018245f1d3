#include <iostream>
#include <string>
#include <vector>

#include "PinApp.h"
#include "ProgramOptions.h"

int main(int argc, char** argv) {
    // Before any Qt object: --help and --version need no display.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto status = tarvik::HandleCommandLine(args, std::cout, std::cerr)) {
        std::cout.flush();
        return *status;
    }
    tarvik::CPinApp app(argc, argv);
    return app.Run();
}
