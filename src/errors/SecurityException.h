#pragma once

#include <exception>

#include "errors/ResultCode.h"

namespace tarvik {

// Failures inside the applet backend and the card connection travel as these
// exceptions and are turned back into a ResultCode at every entry point
// (catch SecurityException by reference, return GetCode()). The detail text is
// always a literal of the program; nobody reads it and it never reaches the user.
class SecurityException : public std::exception {
public:
    SecurityException(ResultCode code, const char* detail) noexcept
        : code_(code), detail_(detail) {}
    SecurityException(const SecurityException&) noexcept = default;
    SecurityException& operator=(const SecurityException&) noexcept = default;
    ~SecurityException() override = default;

    ResultCode GetCode() const noexcept { return code_; }
    const char* Detail() const noexcept { return detail_; }

private:
    ResultCode code_;
    const char* detail_;
};

class CardException : public SecurityException {
public:
    using SecurityException::SecurityException;
    CardException(const CardException&) noexcept = default;
    CardException& operator=(const CardException&) noexcept = default;
    ~CardException() override = default;
};

class CryptoException : public SecurityException {
public:
    using SecurityException::SecurityException;
    CryptoException(const CryptoException&) noexcept = default;
    CryptoException& operator=(const CryptoException&) noexcept = default;
    ~CryptoException() override = default;
};

}  // namespace tarvik
