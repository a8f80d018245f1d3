#include "cli/StdinPins.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tarvik::cli {

namespace {

enum class LineStatus {
    Line,      // a line and its line end
    LastLine,  // a line that the end of the input cut off: nothing is read after it
    End,       // the input ended before the line began
    TooLong,
    Error,
};

LineStatus ReadLine(const ReadOneByte& read, SecretBytes& line) {
    bool any = false;
    bool ended = false;
    for (;;) {
        char c = 0;
        const long n = read(c);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LineStatus::Error;
        }
        if (n == 0) {
            if (!any) return LineStatus::End;
            ended = true;
            break;
        }
        any = true;
        if (c == '\n') break;
        if (line.size() >= kMaxPinLine) {
            WipeMemory(&c, sizeof c);
            return LineStatus::TooLong;
        }
        line.Append(&c, 1);
        WipeMemory(&c, sizeof c);
    }
    // \r\n ends a line like \n; nothing else is trimmed.
    if (!line.empty() && line.data()[line.size() - 1] == '\r') {
        SecretBytes trimmed(line.data(), line.size() - 1);
        line = std::move(trimmed);
    }
    return ended ? LineStatus::LastLine : LineStatus::Line;
}

}  // namespace

StdinPinsStatus ReadStdinPins(const ReadOneByte& read, SecretBytes* const (&fields)[3]) {
    for (SecretBytes* field : fields) field->Clear();
    for (SecretBytes* field : fields) {
        switch (ReadLine(read, *field)) {
            case LineStatus::Line:
                break;
            case LineStatus::LastLine:
            case LineStatus::End:
                // Once the input has ended it is not read again (a terminal
                // would wait for more); the fields after it stay empty.
                return StdinPinsStatus::Ok;
            case LineStatus::TooLong:
                return StdinPinsStatus::TooLong;
            case LineStatus::Error:
                return StdinPinsStatus::ReadError;
        }
    }
    return StdinPinsStatus::Ok;
}

StdinPinsStatus ReadStdinPins(int fd, SecretBytes* const (&fields)[3]) {
    return ReadStdinPins(
        [fd](char& byte) -> long {
            for (;;) {
                const ssize_t n = ::read(fd, &byte, 1);
                if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
                // A descriptor left non-blocking by whoever started us: wait
                // for the input instead of taking "nothing yet" for a failure.
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
            }
        },
        fields);
}

}  // namespace tarvik::cli
