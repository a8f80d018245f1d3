#include "token/ModuleLoader.h"

#include <dlfcn.h>

#include <cstring>

#include "errors/FailureCause.h"
#include "settings/Settings.h"
#include "settings/TrustedFile.h"

namespace tarvik {

std::string ResolveModulePath(const std::string& moduleName) {
    const auto& paths = CurrentSettings().modulePaths;
    auto it = paths.find(moduleName);
    if (it == paths.end() || it->second.empty() || it->second.front() != '/') {
        return {};
    }
    return it->second;
}

void LibraryHandle::Reset() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

void* OpenModuleLibrary(const std::string& moduleName) {
    const std::string path = ResolveModulePath(moduleName);
    if (path.empty()) {
        return nullptr;
    }
    // Loading runs the library's code in the PIN tool: only a file that nobody
    // but root and the user running us can change, or swap for another.
    const TrustedFileCheck check = CheckTrustedFile(path);
    switch (check.trust) {
        case FileTrust::Trusted:
            break;
        case FileTrust::NotRegular:
            NoteFailureCause("Biblioteka PKCS#11 " + path +
                             " se ne ucitava: nije obicna datoteka.");
            return nullptr;
        case FileTrust::Untrusted:
            NoteFailureCause("Biblioteka PKCS#11 " + path + " se ne ucitava: " + check.reason +
                             ".");
            return nullptr;
        case FileTrust::Missing:
        case FileTrust::Unreadable:
            return nullptr;  // dlopen would fail the same way
    }
    // The resolved absolute path, the one that was checked: dlopen does no
    // search of its own and follows no link that was not looked at.
    return dlopen(check.resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
}

CK_C_GetFunctionList FindGetFunctionList(void* library) {
    void* symbol = dlsym(library, "C_GetFunctionList");
    CK_C_GetFunctionList function = nullptr;
    static_assert(sizeof(function) == sizeof(symbol));
    std::memcpy(&function, &symbol, sizeof(function));
    return function;
}

}  // namespace tarvik
