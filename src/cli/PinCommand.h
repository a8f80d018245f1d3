#pragma once

#include <string>
#include <vector>

#include "app/PinRequest.h"

namespace tarvik::cli {

// change-user-pin / change-admin-pin / unblock: the dialog's run on the named
// reader. args are the words after the command name. The three PINs come from
// the controlling terminal without echo (the dialog's labels as prompts) or,
// with --stdin, as three lines of standard input; never from arguments or the
// environment, where other users and logs could see them.
// Exit: 0 success, 1 a request check failed, 2 the card operation failed,
// 64 usage.
int RunPinCommand(PinOperation operation, const std::vector<std::string>& args);

// The usage line of one of the three commands.
std::string PinCommandUsage(const char* command);

}  // namespace tarvik::cli
