/*
 * Splits a command's arguments into options and positional ones in a single left-to-right pass.
 * Each option is looked up in the caller's spec table, and its value comes from "=..." or from the
 * next argument. Parsed options go into a map keyed by name. That map is how a repeated option is
 * caught, and Value reads it back.
 */
#include "cli/Args.h"

namespace tarvik::cli {

namespace {

// A dash followed by a digit, such as "-14", counts as a number, so it stays positional; "-x" and
// "--x" are still options.
bool LooksLikeNumber(const std::string& arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

}  // namespace

std::optional<std::string> ParsedArgs::Value(const std::string& name) const {
    const auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> ParseArgs(const std::vector<std::string>& args,
                                     const std::vector<OptionSpec>& specs, ParsedArgs& parsed) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Once "--" has been seen, every later argument is positional, including a second "--".
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-" || LooksLikeNumber(arg)) {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionSpec* option = nullptr;
        for (const auto& candidate : specs) {
            if (name == candidate.name) option = &candidate;
        }
        if (option == nullptr) return "nepoznata opcija \"" + name + "\"";
        if (parsed.Has(name)) return "opcija " + name + " je zadata dva puta";
        std::string value;
        if (option->takesValue) {
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so "--reader --stdin" names a
                // reader called "--stdin".
                value = args[++i];
            } else {
                return "opciji " + name + " nedostaje vrednost";
            }
        } else if (equals != std::string::npos) {
            return "opcija " + name + " ne prima vrednost";
        }
        parsed.options.emplace(name, value);
    }
    return std::nullopt;
}

}  // namespace tarvik::cli
