// The lines of a failed card or reader operation, the same for every command.
#include <ostream>

#include "app/PinRequest.h"
#include "cli/Command.h"

namespace tarvik::cli {

void PrintCardFailure(Streams& io, const UserMessage& shown, ResultCode code) {
    io.err << shown.text << "\n"
           << "kod: " << static_cast<unsigned long>(code) << "\n";
    if (!shown.cause.empty()) io.err << shown.cause << "\n";
    io.err.flush();
}

void PrintCardFailure(Streams& io, ResultCode code, const std::string& cause) {
    PrintCardFailure(io, UserMessage{FailureText(code), MessageIcon::None, cause}, code);
}

}  // namespace tarvik::cli
