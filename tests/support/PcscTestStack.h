#pragma once

// Test helpers for the private PC/SC stack that scripts/with-pcsc-stack.sh
// starts around a test binary (register such binaries with
// tarvik_add_pcsc_stack_test in CMake). Link tarvik_test_pcsc and include
// "support/PcscTestStack.h".
//
//   TEST(X, Y) {
//       if (!PcscStack::Available()) GTEST_SKIP() << PcscStack::kNotAvailable;
//       SimulatedCard card(FixedCardFile("3B 68 00 00 00 73 C8 40 13 00 90 00"));
//       ... PC/SC calls on card.Reader() ...
//   }   // the card is pulled and the simulator stopped

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::test {

// The stack's variables (see scripts/pcsc-stack.sh).
struct PcscStack {
    static constexpr const char* kNotAvailable =
        "no PC/SC test stack: run through scripts/with-pcsc-stack.sh";
    static bool Available();
    // vpcd port of reader slot 0 or 1.
    static std::uint16_t Port(int slot);
    // "Tarvik VPCD 00 00" or "Tarvik VPCD 00 01".
    static std::string ReaderName(int slot);
    // A directory that lives as long as the stack (files for cards and logs).
    static std::string Directory();
    static pid_t PcscdPid();
    // Stops pcscd and waits until its socket no longer answers.
    static bool StopPcscd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

// Waits with SCardGetStatusChange until the reader reports a card (present) or
// none; false on time-out or when the service cannot be reached.
bool WaitForCard(const std::string& reader, bool present,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Writes a card file for the "fixed" card kind (an ATR and one answer to
// every APDU) into the stack directory and returns its path.
std::string FixedCardFile(const std::string& atrHex, const std::string& answerHex = "90 00");
// Writes any card file text (first line: the kind) and returns its path.
std::string WriteCardFile(const std::string& text);

// tarvik-cardsim with one card in one reader slot, for the life of the object.
// Made for a slot that holds a kept card (CardInReader), it stops that one first.
class SimulatedCard {
public:
    // Starts the simulator with the card in reader slot 0 or 1 and returns once
    // the reader reports it (unless waitPresent is false). pullAtApdu: pull the
    // card instead of answering APDU n. extraArgs go to tarvik-cardsim as they are.
    explicit SimulatedCard(const std::string& cardFile, int slot = 0, long pullAtApdu = 0,
                           const std::vector<std::string>& extraArgs = {}, bool waitPresent = true);
    ~SimulatedCard();
    SimulatedCard(const SimulatedCard&) = delete;
    SimulatedCard& operator=(const SimulatedCard&) = delete;

    const std::string& Reader() const { return reader_; }
    // Pulls the card (the simulator closes its socket) and waits until the reader is empty.
    void Pull();
    // Puts it back and waits until the reader reports it.
    void Insert();
    // Ends the simulator and waits until the reader is empty; also done by the destructor.
    void Stop();
    // Every APDU the card received, as upper-case hex without blanks, in order.
    std::vector<std::string> ApduLog() const;
    pid_t Pid() const { return pid_; }
    // One control line of the simulator (cardsim/VpcdSimulator.h) and its
    // answer: "ok present", "ok absent" or "error ...". Throws when the
    // simulator does not answer within 5 s.
    std::string Control(const std::string& line);

private:
    std::string reader_;
    std::string log_;
    pid_t pid_ = -1;
    int control_ = -1;  // the test's end of the simulator's control socket
    std::string answers_;
};

// A card that stays in its reader from one test to the next, for suites whose
// tests need some card there but not its coming and going (vpcd notices a card
// come or go only at its polling, some 400 ms each). The first call for a slot
// starts a simulator with the card; each later call loads the new card in the
// place of the one in the reader, which the reader never sees go, when both
// have the same ATR, and otherwise takes the old card out and puts the new one
// in. One kept card a slot: a later call ends the card that an earlier one
// returned. A test that needs the reader empty calls EmptyReader first.
// pull: "", or "pull-at N" / "pull-after N" as tarvik-cardsim takes them.
SimulatedCard& CardInReader(const std::string& cardFile, int slot = 0,
                            const std::string& pull = {});
// Takes the kept card of that slot out of its reader (nothing when none is kept).
void EmptyReader(int slot);

}  // namespace tarvik::test
