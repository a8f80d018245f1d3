#pragma once

#include <sys/stat.h>

#include <string>

namespace tarvik {

// Files that decide what the program does with a card (the settings file,
// the PKCS#11 modules it names) are used only when nobody but root and the
// user running the program can change them: whoever can write such a file, or
// replace it by writing a folder above it, could otherwise run code inside the
// PIN tool or point it at a library of their own.
//
// The rule, for the file and for every folder on the way to it (the folders
// of symbolic links followed on the way included):
//   - the owner is root or the real user;
//   - neither group nor others may write it;
//   - except that a folder owned by root with the sticky bit set (/tmp) may be
//     writable by all: there nobody can remove or rename another's entries;
//   - a symbolic link on the way must itself be owned by root or the real user.

enum class FileTrust {
    Trusted,     // a regular file that passes the rule
    Missing,     // the path names nothing (or runs through something that is no folder)
    Unreadable,  // a folder on the way cannot be searched, or links loop
    NotRegular,  // a folder, a device, a FIFO, a socket
    Untrusted,   // the rule refuses it: `reason` says why
};

struct TrustedFileCheck {
    FileTrust trust = FileTrust::Missing;
    // The path with every symbolic link, "." and ".." resolved: the name to
    // open (or to load), since every step to it has been checked.
    std::string resolved;
    // lstat of the resolved file, valid from NotRegular on: a caller that opens
    // the file compares its fstat with it, so that it reads what was checked.
    struct stat info {};
    // Untrusted: why, as a Serbian clause without a final stop, naming the
    // folder or link at fault ("direktorijum /opt/x mogu da menjaju i drugi
    // korisnici").
    std::string reason;
};

// Checks `path` (absolute, or relative to the working directory) against the
// rule. Nothing is opened: a FIFO or a device is recognised before anyone
// could block on it or set it off by opening it.
TrustedFileCheck CheckTrustedFile(const std::string& path);

}  // namespace tarvik
