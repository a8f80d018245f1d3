#pragma once

// Runs tarvik-cli's entry point in the test process with string streams.
// Header only; the test links tarvik_cli.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace tarvik::test {

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// input is what the command reads from standard input: a file descriptor,
// as the program gets it (an in-memory file, so any size fits). commands is
// the table the run dispatches on: the program's own unless a test gives one.
inline CliRun RunWith(std::span<const cli::CommandSpec> commands,
                      const std::vector<std::string>& args, const std::string& input = {}) {
    const int in = memfd_create("tarvik-cli-stdin", MFD_CLOEXEC);
    if (in < 0) throw std::runtime_error("memfd_create failed");
    if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        lseek(in, 0, SEEK_SET) != 0) {
        close(in);
        throw std::runtime_error("cannot fill the standard input of the test");
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = cli::RunCli(args, in, out, err, commands);
    close(in);
    return CliRun{status, out.str(), err.str()};
}

inline CliRun RunWith(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunWith(cli::Commands(), args, input);
}

}  // namespace tarvik::test
