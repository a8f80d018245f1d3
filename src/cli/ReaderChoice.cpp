/*
 * Turns a --reader value, or its absence, into one reader of the PC/SC listing. ChooseReader lists
 * the readers with their card state and passes the list to MatchReader. MatchReader tries the
 * whole name, then a number, then a part of a name that is case-insensitive. With no value, it
 * takes the one reader that holds a card. A failed match becomes a usage error: Refusal builds its
 * text and lists the candidate readers as NumberedLine lines. Candidates are indices into the
 * listing, and they are cleared once a single reader is found.
 */
#include "cli/ReaderChoice.h"

#include <ostream>

#include "errors/FailureCause.h"

namespace tarvik::cli {

namespace {

// Only ASCII letters are folded, so any other byte, such as part of a UTF-8 sequence, must match
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Tries every start position in turn, so "acr" is found in "ACS ACR39U 00 00" at position 4. An
// empty part matches at position 0 of every name.
bool HoldsPart(const std::string& name, const std::string& part) {
    if (part.size() > name.size()) return false;
    for (std::size_t start = 0; start + part.size() <= name.size(); ++start) {
        std::size_t i = 0;
        while (i < part.size() && Lower(name[start + i]) == Lower(part[i])) ++i;
        if (i == part.size()) return true;
    }
    return false;
}

// Digits alone, without a leading zero: the number, or nothing. A number too
// long to be any reader's stays a number (0 never names one).
std::optional<std::size_t> AsNumber(const std::string& text) {
    if (text.empty() || text[0] < '1' || text[0] > '9') return std::nullopt;
    std::size_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Accumulation stops once the value reaches 1000, so no digit string can overflow. For
        // example, "123456" goes 1, 12, 123, 1234 and then stays at 1234.
        if (number < 1000) number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    return number;
}

// Indices 0 to size-1, so a refusal built from this lists every reader.
std::vector<std::size_t> AllOf(const std::vector<ListedReader>& readers) {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < readers.size(); ++i) all.push_back(i);
    return all;
}

// Only Ambiguous dereferences the value unguarded. MatchReader sets it only after a value was
// given, and the three no-value outcomes never use it.
std::string Refusal(const std::vector<ListedReader>& readers, const ReaderMatch& match,
                    const std::optional<std::string>& value) {
    std::string text;
    switch (match.how) {
        case ReaderMatch::How::Ambiguous:
            text = "citac \"" + *value + "\" nije jednoznacan; odgovaraju:";
            break;
        case ReaderMatch::How::NoCard:
            text = "ni u jednom citacu nema kartice; zadajte --reader, citaci:";
            break;
        case ReaderMatch::How::SeveralCards:
            text = "kartica je u vise citaca; zadajte --reader:";
            break;
        case ReaderMatch::How::Unknown:
        default:
            text = "nepoznat citac \"" + value.value_or("") + "\"; citaci:";
            break;
    }
    // Candidates are shown with their numbers so the user can pass one straight to --reader.
    for (std::size_t index : match.candidates) text += "\n  " + NumberedLine(readers, index);
    return text;
}

}  // namespace

ReaderMatch MatchReader(const std::vector<ListedReader>& readers,
                        const std::optional<std::string>& value) {
    ReaderMatch match;
    // Without a value, only the readers that hold a card become candidates.
    if (!value) {
        for (std::size_t i = 0; i < readers.size(); ++i)
            if (readers[i].hasCard) match.candidates.push_back(i);
        // A single card holder is the choice. Its list is cleared because there is nothing left to
        // refuse.
        if (match.candidates.size() == 1) {
            match.how = ReaderMatch::How::OnlyCard;
            match.index = match.candidates.front();
            match.candidates.clear();
        } else if (match.candidates.empty()) {
            match.how = ReaderMatch::How::NoCard;
            // No reader holds a card, so the refusal lists every reader. SeveralCards below keeps
            // only the card holders.
            match.candidates = AllOf(readers);
        } else {
            match.how = ReaderMatch::How::SeveralCards;
        }
        return match;
    }
    // The whole name is checked first, so a name made only of digits, or one that is part of
    // another name, still selects itself.
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (readers[i].name == *value) {
            match.how = ReaderMatch::How::Exact;
            match.index = i;
            return match;
        }
    }
    // A value made only of digits ends here, whether it matches or not, and never falls through to
    // the part search.
    if (const auto number = AsNumber(*value)) {
        // Numbers start at 1: "1" gives index 0. With 3 readers, "4" becomes Unknown and all three
        // are listed.
        if (*number <= readers.size()) {
            match.how = ReaderMatch::How::Number;
            match.index = *number - 1;
        } else {
            match.how = ReaderMatch::How::Unknown;
            match.candidates = AllOf(readers);
        }
        return match;
    }
    for (std::size_t i = 0; i < readers.size(); ++i)
        if (HoldsPart(readers[i].name, *value)) match.candidates.push_back(i);
    if (match.candidates.size() == 1) {
        match.how = ReaderMatch::How::Part;
        match.index = match.candidates.front();
        match.candidates.clear();
    } else if (match.candidates.empty()) {
        match.how = ReaderMatch::How::Unknown;
        match.candidates = AllOf(readers);
    } else {
        match.how = ReaderMatch::How::Ambiguous;
    }
    return match;
}

// The number is padded to the width of the reader count: with 12 readers, index 2 becomes " 3
// name".
std::string NumberedLine(const std::vector<ListedReader>& readers, std::size_t index) {
    const std::string widest = std::to_string(readers.size());
    std::string number = std::to_string(index + 1);
    number.insert(0, widest.size() - number.size(), ' ');
    return number + "  " + readers[index].name;
}

std::optional<std::string> ChooseReader(Streams& io, const std::optional<std::string>& value,
                                        int& status) {
    // The empty value is returned before any listing, so the caller's own check can refuse it.
    if (value && value->empty()) return value;
    std::vector<ListedReader> readers;
    FailureCauseScope causes;
    const PcscStatus listed = ReaderAccess().ListReaderStates(readers);
    // The names alone are enough to match a value; which readers hold a card
    // matters only without one.
    const bool usable = listed == kPcscOk || (listed == kPcscLocateFailed && value);
    // With a value, the listing failure is left to the card operation that uses the name. Without
    // one, there is nothing to match against.
    if (!usable) {
        if (value) return value;
        PrintCardFailure(io, PcscStatusToResult(listed), causes.Take());
        status = kExitCardFailed;
        return std::nullopt;
    }
    const ReaderMatch match = MatchReader(readers, value);
    // Found depends on the order of the enum: every outcome up to OnlyCard names a reader.
    if (!match.Found()) {
        status = UsageError(io, Refusal(readers, match, value));
        return std::nullopt;
    }
    const std::string& name = readers[match.index].name;
    // The name goes to standard error and is flushed, so it appears before any prompt or card
    // operation that follows.
    if (match.how != ReaderMatch::How::Exact) {
        io.err << "Citac kartica: " << name << "\n";
        io.err.flush();
    }
    return name;
}

}  // namespace tarvik::cli
