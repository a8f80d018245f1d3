#include "settings/TrustedFile.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tarvik {

namespace {

// As the kernel's own limit on links followed in one path lookup.
constexpr int kMaxLinks = 40;

bool TrustedOwner(const struct stat& info) { return info.st_uid == 0 || info.st_uid == getuid(); }

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Components of `path` pushed so that the first is popped first; "" and "."
// say nothing and are left out.
void PushComponents(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> components;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") components.emplace_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    pending.insert(pending.end(), components.rbegin(), components.rend());
}

std::string Shown(const std::string& resolved) { return resolved.empty() ? "/" : resolved; }

TrustedFileCheck Fail(FileTrust trust, std::string reason = {}) {
    TrustedFileCheck check;
    check.trust = trust;
    check.reason = std::move(reason);
    return check;
}

std::string FolderFault(const struct stat& info, const std::string& folder) {
    if (!TrustedOwner(info)) {
        return "vlasnik direktorijuma " + folder + " nije root ni korisnik koji pokrece program";
    }
    if (WritableByOthers(info) && !(info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0)) {
        return "direktorijum " + folder + " mogu da menjaju i drugi korisnici";
    }
    return {};
}

}  // namespace

TrustedFileCheck CheckTrustedFile(const std::string& path) {
    std::vector<std::string> pending;  // what is left to walk, next on top
    if (path.empty() || path.front() != '/') {
        // A relative name runs through the working directory, whose folders
        // count like any other.
        std::vector<char> cwd(4096);
        while (getcwd(cwd.data(), cwd.size()) == nullptr) {
            if (errno != ERANGE || cwd.size() > (1u << 20)) return Fail(FileTrust::Unreadable);
            cwd.resize(cwd.size() * 2);
        }
        PushComponents(path, pending);
        PushComponents(cwd.data(), pending);
    } else {
        PushComponents(path, pending);
    }

    // The walk keeps `resolved` free of links: each component is looked at
    // with lstat, a link is replaced by its target, and every folder is
    // checked before anything inside it is trusted.
    std::string resolved;  // "" stands for "/"
    struct stat info {};
    if (lstat("/", &info) != 0) return Fail(FileTrust::Unreadable);
    if (std::string fault = FolderFault(info, "/"); !fault.empty()) {
        return Fail(FileTrust::Untrusted, std::move(fault));
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string component = std::move(pending.back());
        pending.pop_back();
        if (component == "..") {
            // The parent of a resolved folder is a prefix of it, checked already.
            resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
            continue;
        }
        const std::string next = resolved + "/" + component;
        if (lstat(next.c_str(), &info) != 0) {
            return Fail(errno == ENOENT || errno == ENOTDIR ? FileTrust::Missing
                                                            : FileTrust::Unreadable);
        }
        if (S_ISLNK(info.st_mode)) {
            // Its folder is checked; the link itself must be ours or root's, or
            // its owner could point it elsewhere at will.
            if (!TrustedOwner(info)) {
                return Fail(FileTrust::Untrusted,
                            "vlasnik simbolicke veze " + next +
                                " nije root ni korisnik koji pokrece program");
            }
            if (++links > kMaxLinks) return Fail(FileTrust::Unreadable);
            std::vector<char> target(
                static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
            const ssize_t length = readlink(next.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                return Fail(FileTrust::Unreadable);  // changed under us, or unreadable
            }
            const std::string_view targetPath(target.data(), static_cast<std::size_t>(length));
            if (!targetPath.empty() && targetPath.front() == '/') resolved.clear();
            PushComponents(targetPath, pending);
            continue;
        }
        resolved = next;
        if (pending.empty()) break;  // the file itself
        if (!S_ISDIR(info.st_mode)) return Fail(FileTrust::Missing);
        if (std::string fault = FolderFault(info, resolved); !fault.empty()) {
            return Fail(FileTrust::Untrusted, std::move(fault));
        }
    }

    TrustedFileCheck check;
    check.resolved = Shown(resolved);
    // Looked at once more: the walk may have ended on ".." rather than a name.
    if (lstat(check.resolved.c_str(), &info) != 0) return Fail(FileTrust::Unreadable);
    check.info = info;
    if (!S_ISREG(info.st_mode)) {
        check.trust = FileTrust::NotRegular;
    } else if (!TrustedOwner(info)) {
        check.trust = FileTrust::Untrusted;
        check.reason = "vlasnik datoteke nije root ni korisnik koji pokrece program";
    } else if (WritableByOthers(info)) {
        check.trust = FileTrust::Untrusted;
        check.reason = "datoteku mogu da menjaju i drugi korisnici";
    } else {
        check.trust = FileTrust::Trusted;
    }
    return check;
}

}  // namespace tarvik
