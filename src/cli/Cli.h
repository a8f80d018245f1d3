#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "cli/Command.h"

namespace tarvik::cli {

// The whole command line after the program name: global options, the command
// and its arguments. Loads the settings once before a command that needs them
// runs. inFd is standard input (read only by --stdin). Both output streams are
// flushed before it returns, and a failed write is reported (kExitIo). Returns
// the exit status (cli/Command.h). Tests may give a table of their own.
int RunCli(const std::vector<std::string>& args, int inFd, std::ostream& out, std::ostream& err,
           std::span<const CommandSpec> commands = Commands());

}  // namespace tarvik::cli
