#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "app/PinView.h"
#include "errors/ResultCode.h"

namespace tarvik::cli {

// Exit statuses of every command (64, 74 and 78 as in sysexits.h).
inline constexpr int kExitOk = 0;
inline constexpr int kExitCheckFailed = 1;  // a request check refused the input
inline constexpr int kExitCardFailed = 2;   // a card or reader operation returned a code
// The card holds, or may hold, the new PIN although a step failed: never 0, so
// that a script does not take it for a clean success, and never 2, so that it
// is not taken for a card that kept the old PIN.
inline constexpr int kExitNewPinUncertain = 3;
inline constexpr int kExitUsage = 64;     // unknown command or option, missing or bad argument
inline constexpr int kExitIo = 74;        // standard input, output or error failed
inline constexpr int kExitSettings = 78;  // the settings file is refused or malformed

struct Streams {
    // Standard input as a file descriptor, never a stream: a stream's buffer
    // would keep the PINs read through it (cli/StdinPins.h).
    int inFd;
    std::ostream& out;
    std::ostream& err;
    // Set by a command once a card operation has been asked to change the
    // card: its exit status then tells what the card did, and a failed write
    // of the outcome text no longer turns it into kExitIo (a script that took
    // 74 for "nothing happened" would go on with a PIN the card no longer has).
    bool cardAsked = false;
};

// One command of tarvik-cli: its texts and what runs it. Each command's file
// defines a function that gives its entry (next to the code the texts
// describe); Commands() lists them all in one table. By the time `run` is
// called the settings are loaded and `args` holds what followed the command name.
struct CommandSpec {
    const char* name;     // "explain"
    const char* usage;    // arguments after the name: "KOD [--english]"
    const char* summary;  // one line for the command list of --help
    const char* details;  // further lines for "tarvik-cli NAME --help"; may be empty
    int (*run)(const std::vector<std::string>& args, Streams& io);
    // Whether the settings file is read before `run`. A command that uses no
    // setting (explain) works whatever the file holds.
    bool needsSettings = true;
};

CommandSpec AtrCommand();
CommandSpec ChangeAdminPinCommand();
CommandSpec ChangeUserPinCommand();
CommandSpec ExplainCommand();
CommandSpec ReadersCommand();
CommandSpec StatusCommand();
CommandSpec UnblockCommand();

// Every command of tarvik-cli, in name order (the order of --help).
std::span<const CommandSpec> Commands();

// Prints "tarvik-cli: <message>" and where help is to be found on io.err;
// returns kExitUsage.
int UsageError(Streams& io, const std::string& message);

// Prints what every command prints on io.err when a card or reader operation
// returns a code: the failure text ("Greska - " and the catalogue message),
// then a line "kod: N", then the line naming the cause when one is known
// (errors/FailureCause.h).
void PrintCardFailure(Streams& io, ResultCode code, const std::string& cause = {});
// The same with the text a run showed for the code (for a code after which the
// new PIN is in effect it is the success text and a warning) and its cause.
void PrintCardFailure(Streams& io, const UserMessage& shown, ResultCode code);

// Prints "tarvik-cli: <message>" on io.err; returns kExitIo.
int StreamError(Streams& io, const std::string& message);

}  // namespace tarvik::cli
