#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace tarvik {

// Values that the card formats depend on and the PKCS#11 module paths. They are
// read once at start from a settings file; the defaults equal what the cards
// expect, so a missing file changes nothing.
struct Settings {
    std::string dialogUserName = "mpjlslevg";     // fixed user name of the PIN record
    std::string dialogPasswordBase = "58203716";  // password base of the PIN record
    std::string defaultLabel = "FORMATVELMAR";    // label of a record in default mode
    std::string defaultPassword = "90417263";     // password of a record in default mode
    // Module name of the token module table ("gclib.dll", ...) -> absolute path of
    // the shared library. A name without an entry is never loaded.
    std::map<std::string, std::string> modulePaths;
};

// The settings in force. Before LoadSettings() succeeded (or in tests that never
// call it) these are the defaults.
const Settings& CurrentSettings();

// Replaces the settings in force (tests, and LoadSettings itself).
void SetCurrentSettings(const Settings& settings);

// Path of the settings file: $TARVIK_CONFIG when set, else /etc/tarvik/tarvik.conf.
std::string SettingsPath();

// Largest settings file read; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxSettingsSize = 64 * 1024;

// Reads the settings file once at start. A missing /etc/tarvik/tarvik.conf
// means the defaults; a file named by TARVIK_CONFIG must exist. Only a regular
// file of at most kMaxSettingsSize bytes that nobody but root and the real user
// can change (settings/TrustedFile.h) is read. Anything else, and a malformed
// file, gives a Serbian text naming the file (and the line, or the reason);
// the caller prints it and stops (exit status 78), it never falls back silently.
std::optional<std::string> LoadSettings();

}  // namespace tarvik
