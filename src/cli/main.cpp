#include <unistd.h>

#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

int main(int argc, char** argv) {
    // The terminal's character set, so that typed PINs can be turned into UTF-8.
    std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Standard input goes by its descriptor: std::cin is never touched, so no
    // stdio buffer is ever filled with the PINs of --stdin.
    return tarvik::cli::RunCli(args, STDIN_FILENO, std::cout, std::cerr);
}
