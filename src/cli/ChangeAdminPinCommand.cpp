// tarvik-cli change-admin-pin --reader NAME [--stdin]
#include "cli/Command.h"
#include "cli/PinCommand.h"

namespace tarvik::cli {

namespace {

// Passes every argument to the shared PIN command with the admin-change operation, which does the
// parsing and reader choice and sets the status.
int Run(const std::vector<std::string>& args, Streams& io) {
    return RunPinCommand(PinOperation::ChangeAdminPin, args, io);
}

}  // namespace

// Usage and help details are the ones shared by all PIN commands.
CommandSpec ChangeAdminPinCommand() {
    return {
        "change-admin-pin", kPinCommandUsage, "menja Admin Pin kod", kPinCommandDetails, Run,
    };
}

}  // namespace tarvik::cli
