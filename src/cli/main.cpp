#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

int main(int argc, char** argv) {
    // The terminal's character set, so that typed PINs can be turned into UTF-8.
    std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int status = tarvik::cli::RunCli(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
