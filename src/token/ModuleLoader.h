#pragma once

#include <string>

#include "token/Pkcs11.h"

namespace tarvik {

// Absolute path of the library configured for a module name of the table, or
// an empty text when the settings map the name to nothing usable. Names are
// never looked up on the library search path or in the current directory: a
// writable directory there would let anybody put a "module" into the process.
std::string ResolveModulePath(const std::string& moduleName);

// A dlopen handle that is closed on destruction unless released.
class LibraryHandle {
public:
    LibraryHandle() = default;
    explicit LibraryHandle(void* handle) : handle_(handle) {}
    ~LibraryHandle() { Reset(); }
    LibraryHandle(const LibraryHandle&) = delete;
    LibraryHandle& operator=(const LibraryHandle&) = delete;

    void* Get() const { return handle_; }
    void* Release() {
        void* h = handle_;
        handle_ = nullptr;
        return h;
    }
    void Reset();

private:
    void* handle_ = nullptr;
};

// Loads the module's library with RTLD_NOW | RTLD_LOCAL: unresolved symbols
// fail here rather than in the middle of a PIN change, and the vendor's symbols
// never mix with ours or another module's. Null when it cannot be loaded. A
// file that others could change (settings/TrustedFile.h), or that is no
// regular file, is refused before it is opened, and the reason is noted as
// the failure's cause (errors/FailureCause.h).
void* OpenModuleLibrary(const std::string& moduleName);

// The C_GetFunctionList export, or null.
CK_C_GetFunctionList FindGetFunctionList(void* library);

}  // namespace tarvik
