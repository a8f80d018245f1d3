#pragma once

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

// Reads the settings file once at start. A missing file means the defaults.
// A malformed file gives a Serbian text naming the file and the line; the
// caller prints it and stops (exit status 78), it never falls back silently.
std::optional<std::string> LoadSettings();

}  // namespace tarvik
