#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "settings/Settings.h"

namespace tarvik::test {

// A private settings file for one test, empty until written: TARVIK_CONFIG
// points at it while the object lives; afterwards the variable and the settings
// in force are restored, so tests never see each other's files.
class ScopedSettingsFile {
public:
    ScopedSettingsFile() {
        char pattern[] = "/tmp/tarvik-settings-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        path_ = dir_ + "/tarvik.conf";
        if (const char* old = std::getenv("TARVIK_CONFIG")) previous_ = old;
        setenv("TARVIK_CONFIG", path_.c_str(), 1);
        Write("");
    }
    ScopedSettingsFile(const ScopedSettingsFile&) = delete;
    ScopedSettingsFile& operator=(const ScopedSettingsFile&) = delete;
    ~ScopedSettingsFile() {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
        if (previous_) {
            setenv("TARVIK_CONFIG", previous_->c_str(), 1);
        } else {
            unsetenv("TARVIK_CONFIG");
        }
        SetCurrentSettings(Settings{});
    }

    void Write(const std::string& text) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path_);
    }

    const std::string& Path() const { return path_; }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    std::string path_;
    std::optional<std::string> previous_;
};

}  // namespace tarvik::test
