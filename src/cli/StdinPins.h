#pragma once

#include <cstddef>
#include <functional>

#include "secure/SecretBytes.h"

namespace tarvik::cli {

// Longest line taken for one PIN. Far above anything a card accepts (the
// backends refuse long PINs with their own code); it only keeps a runaway
// input such as /dev/zero from filling memory.
inline constexpr std::size_t kMaxPinLine = 4096;

enum class StdinPinsStatus {
    Ok,         // three fields filled; a line that was missing left its field empty
    TooLong,    // a line longer than kMaxPinLine
    ReadError,  // the stream failed (a directory as input, an I/O error)
};

// Reads the PINs of --stdin: up to three lines into `fields`, in order. Only
// the line end goes (\n, or \r\n; a last line may lack it); blanks are part of
// the PIN. When the input ends early the remaining fields stay empty, so that
// the request checks report them as they would an empty field of the dialog.
//
// The bytes go from the kernel straight into the fields, one read(2) of one
// byte at a time: no stdio or iostream buffer ever holds a PIN (such a buffer
// is never wiped and would keep the PINs in memory until the process ends),
// and nothing past the third line is consumed, so whatever follows stays for
// the next reader of the stream. Interrupted reads are retried, and a
// non-blocking descriptor is waited on.
StdinPinsStatus ReadStdinPins(int fd, SecretBytes* const (&fields)[3]);

// The same over any source with read(2)'s contract for a single byte: 1 with
// the byte stored, 0 at the end of the input, -1 with errno set. For tests and
// the fuzzer, which feed bytes and failures without a real descriptor.
using ReadOneByte = std::function<long(char& byte)>;
StdinPinsStatus ReadStdinPins(const ReadOneByte& read, SecretBytes* const (&fields)[3]);

}  // namespace tarvik::cli
