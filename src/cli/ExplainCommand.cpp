// tarvik-cli explain CODE [--english]: the catalogue message for a result code.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/Args.h"
#include "cli/Command.h"
#include "errors/ErrorMessages.h"

namespace tarvik::cli {

namespace {

// A decimal 0..4294967295, or -2147483648..-1 read as its 32-bit two's
// complement: a library failure of -14 reaches the user as 4294967282, and
// either form of the number should explain it.
std::optional<ResultCode> ParseCode(const std::string& text) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t start = negative ? 1 : 0;
    if (text.size() == start) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > 4294967295u) return std::nullopt;  // also stops any overflow
    }
    if (!negative) return static_cast<ResultCode>(value);
    if (value > 2147483648u) return std::nullopt;
    return static_cast<ResultCode>((std::uint64_t{1} << 32) - value);
}

int RunExplain(const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    if (auto error = ParseArgs(args, {{"--english", false}}, parsed)) return UsageError(io, *error);
    if (parsed.positional.empty()) return UsageError(io, "nedostaje KOD");
    if (parsed.positional.size() > 1) {
        return UsageError(io, "suvisan argument \"" + parsed.positional[1] + "\"");
    }
    const auto code = ParseCode(parsed.positional[0]);
    if (!code) {
        return UsageError(
            io, "\"" + parsed.positional[0] + "\" nije ceo broj od -2147483648 do 4294967295");
    }
    io.out << (parsed.Has("--english") ? GetErrorMessageEnglish(*code) : GetErrorMessage(*code))
           << "\n";
    return kExitOk;
}

}  // namespace

CommandSpec ExplainCommand() {
    return {
        "explain",
        "KOD [--english]",
        "ispisuje poruku za kod rezultata",
        "KOD je ceo broj od 0 do 4294967295; negativan broj od -2147483648 do -1\n"
        "se cita kao 32-bitni komplement (-14 je 4294967282).\n"
        "  --english   poruka iz engleske tabele\n",
        RunExplain,
        /*needsSettings=*/false,
    };
}

}  // namespace tarvik::cli
