#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::cli {

struct OptionSpec {
    const char* name;  // with the dashes: "--reader"
    bool takesValue;   // "--reader NAME" or "--reader=NAME"; else a flag
};

struct ParsedArgs {
    std::map<std::string, std::string> options;  // flags map to ""
    std::vector<std::string> positional;

    bool Has(const std::string& name) const { return options.count(name) != 0; }
    std::optional<std::string> Value(const std::string& name) const;
};

// Splits a command's arguments into options and positional ones. "--" ends the
// options; "-" and a negative number such as "-14" are positional. Returns the
// text of a usage error: an unknown option, a missing value, an option given twice.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args,
                                     const std::vector<OptionSpec>& specs, ParsedArgs& parsed);

}  // namespace tarvik::cli
