#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

// Exit statuses of the dialog program besides 0 and the settings error (78).
inline constexpr int kExitNoDesktop = 1;  // no display the dialog can open on
inline constexpr int kExitUsage = 64;     // an unknown option or an argument

// The command line of the dialog program (the arguments after its name), read
// before Qt starts so that --help and --version need no display. Returns the
// exit status when the program ends here (help or version printed on out, a
// usage error on err); nothing when the dialog is to open.
std::optional<int> HandleCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

// The one line the program prints when it finds no graphical desktop.
const char* NoDesktopText();

}  // namespace tarvik
