#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarvik::test {

struct ProcessResult {
    int exitStatus = -1;  // -1 when killed by a signal or the time limit
    std::string out;
    std::string err;
};

// Runs a program with the given standard input and collects its output. The
// child gets no controlling terminal (setsid), so a program that would ask on
// the terminal cannot block the test; it is killed after `limit`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tarvik::test
