#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarvik::cli {

// The whole command line after the program name: global options, the command
// and its arguments. Loads the settings once before any command runs. Returns
// the exit status (cli/Command.h).
int RunCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err);

}  // namespace tarvik::cli
