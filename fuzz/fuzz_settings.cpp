// The settings file straight from the fuzzer, read the way the programs read it
// at start: a file is either taken whole, with every value inside the limits
// the card formats set, or refused with a text naming the file while the
// settings in force stay as they were.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/Settings.h"

namespace {

const std::string& SettingsFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/tarvik-fuzz-settings-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        const std::string file = std::string(dir) + "/tarvik.conf";
        setenv("TARVIK_CONFIG", file.c_str(), 1);
        return file;
    }();
    return path;
}

bool HasControlCharacter(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
    }
    return false;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// A value as the file gave it: trimmed, one line, no control character.
bool CleanValue(const std::string& value, std::size_t min, std::size_t max) {
    return value.size() >= min && value.size() <= max && !HasControlCharacter(value) &&
           (value.empty() || (!Blank(value.front()) && !Blank(value.back())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = SettingsFile();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0) {
        std::abort();
    }

    tarvik::Settings before;
    before.dialogUserName = "before-this-file";
    before.modulePaths["sentinel"] = "/sentinel.so";
    tarvik::SetCurrentSettings(before);

    const auto error = tarvik::LoadSettings();
    const tarvik::Settings& now = tarvik::CurrentSettings();
    if (error) {
        // Refused: nothing of the file is taken, and the text names the file.
        if (now.dialogUserName != before.dialogUserName || now.modulePaths != before.modulePaths)
            std::abort();
        if (error->find(path) == std::string::npos) std::abort();
        return 0;
    }
    if (!CleanValue(now.dialogUserName, 5, 32) || !CleanValue(now.dialogPasswordBase, 8, 8) ||
        !CleanValue(now.defaultLabel, 1, 32) || !CleanValue(now.defaultPassword, 1, 16)) {
        std::abort();
    }
    for (const auto& [name, library] : now.modulePaths) {
        if (name.empty() || library.empty() || library.front() != '/' ||
            HasControlCharacter(library) || HasControlCharacter(name) || Blank(library.back()))
            std::abort();
    }
    return 0;
}
