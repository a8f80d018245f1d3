// The command line's reader of PINs from standard input, against a naive
// reference: the same three fields, the same outcome, and never a byte read
// past the end of the third line. The input's first byte steers the stream:
//   bit 0x80  a failure at the byte position given by the second byte,
//   bit 0x40  ... which is EINTR (retried) rather than EIO,
//   bit 0x20  the first line is prefixed with 4090 + (third byte % 12) 'x',
//             so that the line-length limit is crossed now and then,
//   bit 0x10  the input also goes through a real pipe, which must read the same.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/StdinPins.h"

using tarvik::SecretBytes;
using tarvik::cli::kMaxPinLine;
using tarvik::cli::ReadStdinPins;
using tarvik::cli::StdinPinsStatus;

namespace {

struct Expected {
    StdinPinsStatus status = StdinPinsStatus::Ok;
    std::string fields[3];
    std::size_t consumed = 0;     // bytes the reader takes from the stream
    std::size_t lastAttempt = 0;  // position of the last byte it asks for
};

// Lines split the obvious way, on a stream that never fails.
Expected Reference(const std::string& input) {
    Expected e;
    std::size_t pos = 0;
    for (std::string& field : e.fields) {
        if (pos == input.size()) {  // the input ended before this line
            e.lastAttempt = pos;
            return e;
        }
        const std::size_t newline = input.find('\n', pos);
        const std::size_t end = newline == std::string::npos ? input.size() : newline;
        if (end - pos > kMaxPinLine) {
            e.status = StdinPinsStatus::TooLong;
            e.lastAttempt = pos + kMaxPinLine;
            return e;
        }
        field = input.substr(pos, end - pos);
        if (!field.empty() && field.back() == '\r') field.pop_back();
        if (newline == std::string::npos) {  // cut off by the end: nothing is read after it
            e.consumed = e.lastAttempt = input.size();
            return e;
        }
        pos = e.consumed = newline + 1;
        e.lastAttempt = newline;
    }
    return e;
}

void Check(StdinPinsStatus status, SecretBytes (&got)[3], const Expected& want) {
    if (status != want.status) std::abort();
    if (status != StdinPinsStatus::Ok) return;
    for (int i = 0; i < 3; ++i)
        if (got[i].view() != want.fields[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t control = data[0];
    std::string input;
    if (control & 0x20) input.assign(4090 + data[2] % 12, 'x');
    input.append(reinterpret_cast<const char*>(data) + 3, size - 3);
    const bool fails = (control & 0x80) != 0;
    const bool interrupted = (control & 0x40) != 0;
    // Scaled so that long inputs can fail anywhere.
    const std::size_t failAt = fails ? data[1] * (input.size() + 1) / 256 : 0;

    // Through the read callback, with the failure injected.
    std::size_t pos = 0;
    bool failed = false;
    const auto read = [&](char& byte) -> long {
        // EINTR once (a retry then reads on); EIO at every try.
        if (fails && pos == failAt && !(interrupted && failed)) {
            failed = true;
            errno = interrupted ? EINTR : EIO;
            return -1;
        }
        if (pos >= input.size()) return 0;
        byte = input[pos++];
        return 1;
    };
    SecretBytes got[3];
    SecretBytes* const fields[3] = {&got[0], &got[1], &got[2]};
    Expected want = Reference(input);
    const std::size_t consumed = want.consumed;
    // A lasting failure counts when the reader gets that far.
    if (fails && !interrupted && failAt <= want.lastAttempt)
        want.status = StdinPinsStatus::ReadError;
    Check(ReadStdinPins(read, fields), got, want);
    if (want.status == StdinPinsStatus::Ok && pos != consumed) std::abort();

    // Through a real pipe, without failures (it fits the pipe's buffer).
    if ((control & 0x10) != 0 && input.size() <= 60000) {
        int ends[2];
        if (pipe(ends) != 0) std::abort();
        if (write(ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            std::abort();
        close(ends[1]);
        SecretBytes piped[3];
        SecretBytes* const pipedFields[3] = {&piped[0], &piped[1], &piped[2]};
        Check(ReadStdinPins(ends[0], pipedFields), piped, Reference(input));
        close(ends[0]);
    }
    return 0;
}
