#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/Command.h"
#include "pcsc/ReaderAccess.h"

// The help lines of --reader, a literal so that a command's help text can be
// joined with it.
#define TARVIK_CLI_READER_HELP                                                       \
    "  --reader CITAC   citac kartica: ceo naziv kako ga ispisuje \"tarvik-cli\n"    \
    "                   readers\", broj iz \"tarvik-cli readers --numbered\" ili\n"  \
    "                   deo naziva (mala i velika slova svejedno) koji ima samo\n"   \
    "                   jedan citac. Bez --reader: jedini citac u kome je kartica\n" \
    "                   (ispisuje se koji).\n"

namespace tarvik::cli {

// How a --reader value, or its absence, named one reader of the list.
struct ReaderMatch {
    enum class How {
        Exact,         // the whole name, as the service gives it
        Number,        // its number in "readers --numbered" (1 = the first)
        Part,          // the only name that holds the text, letter case aside
        OnlyCard,      // no value: the one reader that holds a card
        Unknown,       // the value names no reader
        Ambiguous,     // the text is part of several names
        NoCard,        // no value, and no reader holds a card
        SeveralCards,  // no value, and several readers hold a card
    };
    How how = How::Unknown;
    std::size_t index = 0;                // the reader found (Exact to OnlyCard)
    std::vector<std::size_t> candidates;  // the readers a refusal lists

    bool Found() const { return how <= How::OnlyCard; }
};

// The one rule by which every command finds its reader: the whole name first,
// then a number, then a part of a name that only one reader has. A value of
// digits alone without a leading zero is a number and nothing else: a number
// the list does not have is refused rather than read as a part of some other
// reader's name, where it would pick a reader the holder never counted to.
// "01" is a part, as in "... 00 01".
ReaderMatch MatchReader(const std::vector<ListedReader>& readers,
                        const std::optional<std::string>& value);

// One line of "readers --numbered": the number (right-aligned to the widest),
// two blanks, the name.
std::string NumberedLine(const std::vector<ListedReader>& readers, std::size_t index);

// The reader of a command's --reader value. Lists the readers and matches the
// value (MatchReader); the full name comes back, and unless the whole name was
// given the command says on standard error which reader it uses
// ("Citac kartica: NAME"), before anything is sent. Refusals are usage errors
// (64) with the candidates listed; status is set and nothing comes back.
//
// An empty value comes back as it is, for the request checks to refuse. When
// the readers cannot be listed, a value comes back unchanged (the card
// operation then fails with its own code and cause line); without a value the
// listing's failure lines are printed and status is 2.
std::optional<std::string> ChooseReader(Streams& io, const std::optional<std::string>& value,
                                        int& status);

// The usage of --reader, for the commands that take it.
inline constexpr const char* kReaderUsage = "[--reader CITAC]";

}  // namespace tarvik::cli
