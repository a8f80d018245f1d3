#pragma once

// Runs tarvik-cli's entry point in the test process with string streams.
// Header only; the test links tarvik_cli.
#include <sstream>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace tarvik::test {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// input is what the command reads from standard input.
inline CliRun RunWith(const std::vector<std::string>& args, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int status = cli::RunCli(args, in, out, err);
    return CliRun{status, out.str(), err.str()};
}

}  // namespace tarvik::test
