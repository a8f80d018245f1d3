#include "settings/Settings.h"

#include <fcntl.h>
#include <stdlib.h>  // secure_getenv
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "settings/TrustedFile.h"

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

namespace {

const char* PathFromEnvironment() {
    // secure_getenv: should the program ever run set-user-ID, the caller's
    // environment must not choose the file that names the libraries it loads.
    const char* fromEnvironment = secure_getenv("TARVIK_CONFIG");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : nullptr;
}

std::string FileError(const std::string& path, const std::string& what) {
    return "Datoteka podesavanja " + path + " " + what + ".";
}

}  // namespace

std::string SettingsPath() {
    const char* fromEnvironment = PathFromEnvironment();
    return fromEnvironment != nullptr ? fromEnvironment : kDefaultSettingsPath;
}

std::optional<std::string> LoadSettings() {
    const bool named = PathFromEnvironment() != nullptr;
    const std::string path = SettingsPath();
    // Looked at before it is opened: a FIFO would block the open, a device
    // could never end (/dev/zero), and a file others can change is not ours.
    const TrustedFileCheck check = CheckTrustedFile(path);
    switch (check.trust) {
        case FileTrust::Missing:
            // No file in /etc: the defaults are what the cards expect. A file
            // named in TARVIK_CONFIG was meant to be read; its absence is a mistake.
            if (named) return FileError(path, "ne postoji");
            SetCurrentSettings(Settings{});
            return std::nullopt;
        case FileTrust::Unreadable:
            return FileError(path, "ne moze da se otvori");
        case FileTrust::NotRegular:
            return FileError(path, "nije obicna datoteka");
        case FileTrust::Untrusted:
            return FileError(path, "se ne koristi: " + check.reason);
        case FileTrust::Trusted:
            break;
    }
    if (check.info.st_size > static_cast<off_t>(kMaxSettingsSize)) {
        return FileError(path, "je veca od 64 KiB");
    }

    const int fd =
        open(check.resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return FileError(path, "ne moze da se otvori");
    struct stat opened {};
    // Only the file that was checked is read, even if the path changed since.
    if (fstat(fd, &opened) != 0 || opened.st_dev != check.info.st_dev ||
        opened.st_ino != check.info.st_ino || !S_ISREG(opened.st_mode)) {
        close(fd);
        return FileError(path, "ne moze da se otvori");
    }
    // One byte more than allowed, so that a file that grew since is noticed.
    std::string text(kMaxSettingsSize + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (failed) return FileError(path, "ne moze da se procita");
    if (got > kMaxSettingsSize) return FileError(path, "je veca od 64 KiB");
    text.resize(got);

    Settings settings;
    if (auto error = ParseSettings(text, path, settings)) return error;
    SetCurrentSettings(settings);
    return std::nullopt;
}

}  // namespace tarvik
