// The lines of a failed card or reader operation, the same for every command.
#include <ostream>

#include "app/PinRequest.h"
#include "cli/Command.h"

namespace tarvik::cli {

void PrintCardFailure(Streams& io, ResultCode code) {
    io.err << FailureText(code) << "\n"
           << "kod: " << static_cast<unsigned long>(code) << "\n";
    io.err.flush();
}

}  // namespace tarvik::cli
