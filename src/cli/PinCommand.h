#pragma once

#include <string>
#include <vector>

#include "app/PinRequest.h"
#include "cli/Command.h"
#include "cli/ReaderChoice.h"

namespace tarvik::cli {

// change-user-pin / change-admin-pin / unblock: the dialog's run on the chosen
// reader (cli/ReaderChoice.h), through the same checks, texts and run code.
// The three PINs come from the controlling terminal without echo (the dialog's
// labels as prompts) or, with --stdin, as three lines of standard input; never
// from arguments or the environment, where other users and logs could see
// them. On a terminal the tries left are shown before the prompts. When the
// card has one try left for the PIN to be sent, the terminal asks first
// (default no); with --stdin the PIN is not sent unless --last-try is given. A
// count of 0 sends nothing.
// Exit: 0 success (success text on stdout), 1 a request check failed (its
// message on stderr) or the last try was not allowed, 2 the card operation
// failed (PrintCardFailure: "Greska - ...", "kod: N", the cause line when one
// is known), 3 the new PIN is or may be in effect although a step failed, 64
// usage (also a reader that cannot be told), 74 standard input could not be
// read.
int RunPinCommand(PinOperation operation, const std::vector<std::string>& args, Streams& io);

inline constexpr const char* kPinCommandUsage = "[--reader CITAC] [--stdin] [--last-try]";
inline constexpr const char* kPinCommandDetails =
    "Tri PIN koda se unose na terminalu bez prikaza znakova, ili sa --stdin\n"
    "kao tri linije standardnog ulaza (uklanja se samo kraj linije, \\n ili \\r\\n;\n"
    "linija koja nedostaje je prazno polje). PIN kodovi se nikad ne zadaju\n"
    "argumentima ni promenljivim okruzenja. Na terminalu se pre unosa ispisuje\n"
    "broj preostalih pokusaja; kada kartici ostaje jos samo 1 pokusaj, pita se\n"
    "pre slanja PIN koda (podrazumevano ne).\n" TARVIK_CLI_READER_HELP
    "  --stdin          PIN kodovi sa standardnog ulaza\n"
    "  --last-try       poslednji pokusaj se salje bez pitanja (sa --stdin se\n"
    "                   bez ove opcije ne salje)\n"
    "Izlaz: 0 uspeh, 1 neispravan unos ili poslednji pokusaj nije dozvoljen,\n"
    "2 greska kartice (\"kod: N\"), 3 novi PIN kod vazi ili mozda vazi uprkos\n"
    "gresci, 64 upotreba, 74 greska pri citanju standardnog ulaza.\n";

}  // namespace tarvik::cli
