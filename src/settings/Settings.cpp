#include "settings/Settings.h"

#include <stdlib.h>  // secure_getenv

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

namespace tarvik {

namespace {

constexpr const char* kDefaultSettingsPath = "/etc/tarvik/tarvik.conf";
constexpr std::string_view kModulePrefix = "module.";

Settings& Current() {
    static Settings settings;
    return settings;
}

std::string_view Trim(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool HasControlCharacter(std::string_view line) {
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
    }
    return false;
}

// "bajt", "bajta" or "bajtova" as Serbian grammar wants after the number n.
std::string ByteCount(std::size_t n) {
    const char* word = "bajtova";
    if (n % 100 < 11 || n % 100 > 14) {
        if (n % 10 == 1) word = "bajt";
        if (n % 10 >= 2 && n % 10 <= 4) word = "bajta";
    }
    return std::to_string(n) + " " + word;
}

std::string LineError(const std::string& path, int line, const std::string& reason) {
    return "Greska u datoteci podesavanja " + path + ", red " + std::to_string(line) + ": " +
           reason + ".";
}

// Length limits are those of the card formats: the backends reject a user name
// outside 5..32 bytes, the dialog's password is always 8 bytes, and the default
// label and password go into the same digest as a label and password do. A value
// outside them would only fail later on the card, so it stops the program here.
std::optional<std::string> CheckLength(std::string_view key, std::string_view value,
                                       std::size_t min, std::size_t max) {
    if (value.size() >= min && value.size() <= max) return std::nullopt;
    std::string reason = "vrednost kljuca \"" + std::string(key) + "\" mora imati ";
    if (min == max) {
        reason += "tacno " + ByteCount(min);
    } else {
        reason += "od " + std::to_string(min) + " do " + ByteCount(max);
    }
    return reason + " (ima " + std::to_string(value.size()) + ")";
}

// Applies one "key = value" line to `settings`; returns the reason when the line is wrong.
std::optional<std::string> ApplyLine(std::string_view key, std::string_view value,
                                     Settings& settings) {
    if (key == "user_name") {
        if (auto bad = CheckLength(key, value, 5, 32)) return bad;
        settings.dialogUserName = std::string(value);
    } else if (key == "password_base") {
        if (auto bad = CheckLength(key, value, 8, 8)) return bad;
        settings.dialogPasswordBase = std::string(value);
    } else if (key == "default_label") {
        if (auto bad = CheckLength(key, value, 1, 32)) return bad;
        settings.defaultLabel = std::string(value);
    } else if (key == "default_password") {
        if (auto bad = CheckLength(key, value, 1, 16)) return bad;
        settings.defaultPassword = std::string(value);
    } else if (key.substr(0, kModulePrefix.size()) == kModulePrefix) {
        const std::string_view module = key.substr(kModulePrefix.size());
        if (module.empty()) return std::string("nedostaje ime modula posle \"module.\"");
        // Only an absolute path: a bare file name would be looked up by the dynamic
        // loader in places a user can write to.
        if (value.empty() || value.front() != '/') {
            return "putanja modula \"" + std::string(module) +
                   "\" mora biti apsolutna (da pocinje znakom /)";
        }
        settings.modulePaths[std::string(module)] = std::string(value);
    } else {
        return "nepoznat kljuc \"" + std::string(key) + "\"";
    }
    return std::nullopt;
}

std::optional<std::string> ParseSettings(const std::string& text, const std::string& path,
                                         Settings& settings) {
    std::map<std::string, int, std::less<>> seenAt;  // key -> line where it was set
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // editors' UTF-8 mark
    int lineNumber = 0;
    while (!rest.empty()) {
        ++lineNumber;
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (HasControlCharacter(line)) {
            return LineError(path, lineNumber, "red sadrzi nedozvoljen kontrolni znak");
        }
        line = Trim(line);
        if (line.empty() || line.front() == '#') continue;

        const std::size_t equals = line.find('=');
        const std::string_view key =
            Trim(line.substr(0, equals == std::string_view::npos ? line.size() : equals));
        if (equals == std::string_view::npos || key.empty()) {
            return LineError(path, lineNumber, "red nije oblika \"kljuc = vrednost\"");
        }
        const std::string_view value = Trim(line.substr(equals + 1));

        // A key given twice is a mistake in the file; taking either value silently
        // would hide it.
        if (auto seen = seenAt.find(key); seen != seenAt.end()) {
            return LineError(path, lineNumber,
                             "kljuc \"" + std::string(key) + "\" je vec zadat u redu " +
                                 std::to_string(seen->second));
        }
        if (auto bad = ApplyLine(key, value, settings)) {
            return LineError(path, lineNumber, *bad);
        }
        seenAt.emplace(std::string(key), lineNumber);
    }
    return std::nullopt;
}

}  // namespace

const Settings& CurrentSettings() { return Current(); }

void SetCurrentSettings(const Settings& settings) { Current() = settings; }

std::string SettingsPath() {
    // secure_getenv: should the program ever run set-user-ID, the caller's
    // environment must not choose the file that names the libraries it loads.
    const char* fromEnvironment = secure_getenv("TARVIK_CONFIG");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return kDefaultSettingsPath;
}

std::optional<std::string> LoadSettings() {
    const std::string path = SettingsPath();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (errno == ENOENT) {  // no file: the defaults are what the cards expect
            SetCurrentSettings(Settings{});
            return std::nullopt;
        }
        return "Datoteka podesavanja " + path + " ne moze da se otvori.";
    }
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return "Datoteka podesavanja " + path + " ne moze da se procita.";

    Settings settings;
    if (auto error = ParseSettings(text, path, settings)) return error;
    SetCurrentSettings(settings);
    return std::nullopt;
}

}  // namespace tarvik
