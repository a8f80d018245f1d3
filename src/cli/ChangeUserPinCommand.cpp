// tarvik-cli change-user-pin --reader NAME [--stdin]
#include "cli/Command.h"
#include "cli/PinCommand.h"

namespace tarvik::cli {

namespace {

// Passes every argument to the shared PIN command with the user-change operation, which does the
// parsing and reader choice and sets the status.
int Run(const std::vector<std::string>& args, Streams& io) {
    return RunPinCommand(PinOperation::ChangeUserPin, args, io);
}

}  // namespace

// Usage and help details are the ones shared by all PIN commands.
CommandSpec ChangeUserPinCommand() {
    return {
        "change-user-pin", kPinCommandUsage, "menja User Pin kod", kPinCommandDetails, Run,
    };
}

}  // namespace tarvik::cli
