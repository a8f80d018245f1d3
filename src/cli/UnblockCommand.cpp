// tarvik-cli unblock --reader NAME [--stdin]
#include "cli/Command.h"
#include "cli/PinCommand.h"

namespace tarvik::cli {

namespace {

// Hands the arguments to the shared PIN command with the Unblock operation; options and exit codes
// are those of RunPinCommand.
int Run(const std::vector<std::string>& args, Streams& io) {
    return RunPinCommand(PinOperation::Unblock, args, io);
}

}  // namespace

// Uses the shared PIN usage and help texts.
CommandSpec UnblockCommand() {
    return {
        "unblock",
        kPinCommandUsage,
        "deblokira karticu (novi User Pin uz Admin Pin)",
        kPinCommandDetails,
        Run,
    };
}

}  // namespace tarvik::cli
