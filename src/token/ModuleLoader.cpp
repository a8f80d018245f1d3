#include "token/ModuleLoader.h"

#include <dlfcn.h>

#include <cstring>

#include "settings/Settings.h"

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
    // An absolute path: dlopen does no search of its own.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

CK_C_GetFunctionList FindGetFunctionList(void* library) {
    void* symbol = dlsym(library, "C_GetFunctionList");
    CK_C_GetFunctionList function = nullptr;
    static_assert(sizeof(function) == sizeof(symbol));
    std::memcpy(&function, &symbol, sizeof(function));
    return function;
}

}  // namespace tarvik
