#pragma once

// The PKCS#11 types and function list come from p11-kit's copy of the published
// header; the test module is built from the same header, so CK_ULONG and CK_RV
// agree on both sides of dlopen (64-bit here).
#include <p11-kit/pkcs11.h>

namespace tarvik {

// Stand-in return value for a C++ exception that escaped a module call. It lies
// in the vendor range, so it never collides with a value a step tells apart
// (CKR_TOKEN_NOT_PRESENT, CKR_CRYPTOKI_ALREADY_INITIALIZED, ...).
inline constexpr CK_RV kModuleThrew = CKR_VENDOR_DEFINED | 0x7E5Cu;

// Every call into a vendor module goes through here. A module that lets a C++
// exception escape its C interface must not unwind through our frames, so the
// exception is stopped at the call and becomes a failure return that the calling
// step reports with its own code. A missing entry counts as a failure too.
// Signals raised inside the module (a crash) are not caught: after a fault in
// foreign code the process state cannot be trusted, and the program ends.
template <typename Fn, typename... Args>
CK_RV CallModule(Fn fn, Args... args) noexcept {
    if (fn == nullptr) {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    try {
        return fn(args...);
    } catch (...) {
        return kModuleThrew;
    }
}

}  // namespace tarvik
