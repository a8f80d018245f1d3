// The simulator's side of the vpcd wire protocol, with the test playing vpcd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "cardsim/AppletSimCard.h"
#include "cardsim/CardFile.h"
#include "cardsim/CardKinds.h"
#include "cardsim/FixedAnswerCard.h"
#include "cardsim/VpcdSimulator.h"

namespace tarvik::cardsim {
namespace {

// Plays vpcd: listens on a free loopback port and talks to one simulator.
class FakeVpcd {
public:
    FakeVpcd() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        socklen_t size = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
    }
    ~FakeVpcd() {
        if (client_ >= 0) close(client_);
        close(listener_);
    }
    std::uint16_t Port() const { return port_; }
    bool Accept() {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        if (client_ >= 0) close(client_);
        client_ = accept(listener_, nullptr, nullptr);
        return client_ >= 0;
    }
    void Send(const Bytes& body) {
        Bytes frame = {static_cast<std::uint8_t>(body.size() >> 8),
                       static_cast<std::uint8_t>(body.size())};
        frame.insert(frame.end(), body.begin(), body.end());
        ASSERT_EQ(send(client_, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }
    // The next message, or nothing when the simulator closed the connection
    // (or stayed silent for 5 s: a test failure, never a hang).
    std::optional<Bytes> Receive() {
        std::uint8_t header[2];
        if (!ReadFully(header, 2)) return std::nullopt;
        Bytes body((header[0] << 8) | header[1]);
        if (!body.empty() && !ReadFully(body.data(), body.size())) return std::nullopt;
        return body;
    }

private:
    bool ReadFully(std::uint8_t* data, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            pollfd p{client_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return false;
            const ssize_t r = recv(client_, data + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
};

class CountingCard : public FixedAnswerCard {
public:
    CountingCard() : FixedAnswerCard({0x3B, 0x68, 0x00}, {0x6A, 0x82}) {}
    void Reset() override { ++resets; }
    Bytes Process(const Bytes& apdu) override {
        ++processed;
        return FixedAnswerCard::Process(apdu);
    }
    int resets = 0;
    std::atomic<int> processed{0};
};

std::string TempPath(const char* stem) {
    return ::testing::TempDir() + stem + std::to_string(getpid());
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(VpcdSimulator, AnswersAtrAndApdusResetsOnControlsAndLogsApdus) {
    FakeVpcd vpcd;
    CountingCard card;
    SimulatorOptions options;
    options.port = vpcd.Port();
    options.apduLog = TempPath("apdus");
    std::remove(options.apduLog.c_str());
    VpcdSimulator simulator(card, options);
    auto run = std::async(std::launch::async, [&] { return simulator.Run(); });

    ASSERT_TRUE(vpcd.Accept());
    vpcd.Send({0x04});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x3B, 0x68, 0x00}));
    vpcd.Send({0x01});  // power on, reset: no answer
    vpcd.Send({0x02});
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x6A, 0x82}));
    vpcd.Send({0x80, 0x20, 0x00, 0x01});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(card.resets, 3);  // connect, power on, reset

    VpcdSimulator::Request('q');
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(Lines(options.apduLog), (std::vector<std::string>{"00A40400", "80200001"}));
}

TEST(VpcdSimulator, PullsTheCardAtApduNAndComesBackOnInsert) {
    FakeVpcd vpcd;
    CountingCard card;
    SimulatorOptions options;
    options.port = vpcd.Port();
    options.pullAtApdu = 2;
    VpcdSimulator simulator(card, options);
    auto run = std::async(std::launch::async, [&] { return simulator.Run(); });

    ASSERT_TRUE(vpcd.Accept());
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x6A, 0x82}));
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(vpcd.Receive(), std::nullopt);  // closed instead of answered

    VpcdSimulator::Request('i');
    ASSERT_TRUE(vpcd.Accept());
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});  // counted as APDU 3: answered
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x6A, 0x82}));
    VpcdSimulator::Request('p');
    EXPECT_EQ(vpcd.Receive(), std::nullopt);
    VpcdSimulator::Request('q');
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
}

TEST(VpcdSimulator, PullsTheCardAfterItCarriedApduNOut) {
    FakeVpcd vpcd;
    CountingCard card;
    SimulatorOptions options;
    options.port = vpcd.Port();
    options.pullAfterApdu = 2;
    VpcdSimulator simulator(card, options);
    auto run = std::async(std::launch::async, [&] { return simulator.Run(); });

    ASSERT_TRUE(vpcd.Accept());
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x6A, 0x82}));
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(vpcd.Receive(), std::nullopt);  // carried out, then closed
    EXPECT_EQ(card.processed, 2);
    VpcdSimulator::Request('q');
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
}

// The control lines and their answers, as a test on the other end of a socket
// pair sends and reads them.
class Controller {
public:
    Controller() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
    ~Controller() {
        close(ends_[0]);
        close(ends_[1]);
    }
    int SimulatorEnd() const { return ends_[1]; }
    std::string Ask(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(send(ends_[0], text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
        std::string answer;
        char c = 0;
        for (;;) {
            pollfd p{ends_[0], POLLIN, 0};
            if (poll(&p, 1, 5000) != 1 || recv(ends_[0], &c, 1, 0) != 1) return "no answer";
            if (c == '\n') return answer;
            answer += c;
        }
    }

private:
    int ends_[2] = {-1, -1};
};

// "load" puts another card in the place of the one in the reader without
// closing the connection (the reader sees no card go): its own answers, its
// own command count for a pull, an APDU log that starts with it. A card with
// another ATR goes in only through the reader's front door.
TEST(VpcdSimulator, LoadPutsAnotherCardInPlaceWithoutLeavingTheReader) {
    FakeVpcd vpcd;
    CountingCard card;  // ATR 3B 68 00, every answer 6A 82
    Controller control;
    SimulatorOptions options;
    options.port = vpcd.Port();
    options.apduLog = TempPath("load-apdus");
    std::remove(options.apduLog.c_str());
    options.controlFd = control.SimulatorEnd();
    options.answerFd = control.SimulatorEnd();
    VpcdSimulator simulator(card, options);
    auto run = std::async(std::launch::async, [&] { return simulator.Run(); });
    ASSERT_TRUE(vpcd.Accept());
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x6A, 0x82}));

    const std::string sameAtr = TempPath("same-atr");
    std::ofstream(sameAtr) << "fixed\natr = 3B 68 00\nanswer = 90 00\n";
    const std::string otherAtr = TempPath("other-atr");
    std::ofstream(otherAtr) << "fixed\natr = 3B 02 14 50\nanswer = 62 83\n";

    EXPECT_EQ(control.Ask("load " + otherAtr).rfind("error ", 0), 0u);
    EXPECT_EQ(control.Ask("load " + TempPath("no-such-card")).rfind("error ", 0), 0u);
    EXPECT_EQ(control.Ask("load " + sameAtr + " pull-at 0").rfind("error ", 0), 0u);
    vpcd.Send({0x80, 0x20, 0x00, 0x01});  // still the first card
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x6A, 0x82}));

    EXPECT_EQ(control.Ask("load " + sameAtr + " pull-at 2"), "ok present");
    vpcd.Send({0x00, 0xB0, 0x00, 0x00});  // the same connection, the new card
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x90, 0x00}));
    vpcd.Send({0x00, 0xB0, 0x00, 0x01});  // its second command: pulled
    EXPECT_EQ(vpcd.Receive(), std::nullopt);
    EXPECT_EQ(Lines(options.apduLog), (std::vector<std::string>{"00B00000", "00B00001"}));
    EXPECT_EQ(card.processed, 2);  // the first card saw nothing after the load

    // Out of the reader any card may be loaded; it goes in on "insert".
    EXPECT_EQ(control.Ask("load " + otherAtr), "ok absent");
    EXPECT_TRUE(Lines(options.apduLog).empty());
    EXPECT_EQ(control.Ask("insert"), "ok present");
    ASSERT_TRUE(vpcd.Accept());
    vpcd.Send({0x04});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x3B, 0x02, 0x14, 0x50}));
    vpcd.Send({0x00, 0xA4, 0x04, 0x00});
    EXPECT_EQ(vpcd.Receive(), (Bytes{0x62, 0x83}));
    EXPECT_EQ(control.Ask("pull"), "ok absent");
    EXPECT_EQ(vpcd.Receive(), std::nullopt);
    EXPECT_EQ(control.Ask("shake").rfind("error ", 0), 0u);

    EXPECT_EQ(control.Ask("quit"), "ok absent");
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    std::remove(sameAtr.c_str());
    std::remove(otherAtr.c_str());
    std::remove(options.apduLog.c_str());
}

// A fault "after" lets the card carry the command out and then gives its
// answer instead; "short" cuts that answer to its first byte. Both survive
// the card file.
TEST(AppletSimCard, FaultsAfterCarryingOutAndShortAnswers) {
    AppletCardState state;
    state.userPin = {'1', '2', '3', '4'};
    state.faults = {{"D022", 0x6F00, 1, true, false},
                    {"D022", 0x9000, 2, true, true},
                    {"D022", 0x6F00, 3, false, false}};
    AppletSimCard card(state);
    Bytes select{0x00, 0xA4, 0x04, 0x00, 0x0E};
    select.insert(select.end(), kAppletAid.begin(), kAppletAid.end());
    ASSERT_EQ(card.Process(select), (Bytes{0x90, 0x00}));
    const Bytes wrongPin{0xD0, 0x22, 0x00, 0x00, 0x04, '9', '9', '9', '9'};
    EXPECT_EQ(card.Process(wrongPin), (Bytes{0x6F, 0x00}));
    EXPECT_EQ(card.State().userTries, 2u);  // carried out: a try spent
    EXPECT_EQ(card.Process(wrongPin), (Bytes{0x90}));
    EXPECT_EQ(card.State().userTries, 1u);
    EXPECT_EQ(card.Process(wrongPin), (Bytes{0x6F, 0x00}));
    EXPECT_EQ(card.State().userTries, 1u);  // not carried out

    const std::string path = TempPath("applet-card");
    ASSERT_TRUE(SaveAppletCardState(state, path));
    std::string error;
    const auto loaded = LoadAppletCardState(path, error);
    ASSERT_TRUE(loaded) << error;
    ASSERT_EQ(loaded->faults.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded->faults[i].occurrence, state.faults[i].occurrence);
        EXPECT_EQ(loaded->faults[i].carriedOut, state.faults[i].carriedOut);
        EXPECT_EQ(loaded->faults[i].shortAnswer, state.faults[i].shortAnswer);
    }
    std::ofstream(path) << "applet\nfault = D022 6F00 1 later\n";
    EXPECT_FALSE(LoadAppletCardState(path, error));
    std::remove(path.c_str());
}

TEST(VpcdSimulator, EndsWhenVpcdGoesAwayOrCannotBeReached) {
    CountingCard card;
    SimulatorOptions options;
    {
        auto vpcd = std::make_unique<FakeVpcd>();
        options.port = vpcd->Port();
        VpcdSimulator simulator(card, options);
        auto run = std::async(std::launch::async, [&] { return simulator.Run(); });
        ASSERT_TRUE(vpcd->Accept());
        vpcd->Send({0x04});
        EXPECT_TRUE(vpcd->Receive().has_value());
        vpcd.reset();  // vpcd closes: the simulator ends
        ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(run.get(), 0);
    }
    // Nobody listens on that port any more.
    options.connectTimeoutMs = 50;
    VpcdSimulator simulator(card, options);
    EXPECT_EQ(simulator.Run(), 1);
}

TEST(CardFile, ParsesKindValuesAndHex) {
    const CardFile file =
        CardFile::Parse("# a token card\nfixed\natr = 3b a7 00 40\n\nanswer=9000\n# end\n", "x");
    EXPECT_EQ(file.Kind(), "fixed");
    EXPECT_EQ(file.GetHex("atr"), (Bytes{0x3B, 0xA7, 0x00, 0x40}));
    EXPECT_EQ(file.GetHex("answer"), (Bytes{0x90, 0x00}));
    EXPECT_EQ(file.Get("missing", "fallback"), "fallback");
    EXPECT_EQ(ToHex({0x00, 0xAB, 0x0F}), "00AB0F");

    for (const char* bad : {"", "# only a comment\n", "fixed\nno equals sign\n"}) {
        EXPECT_THROW(CardFile::Parse(bad), std::runtime_error) << bad;
    }
    for (const char* bad : {"3B 6", "3B ZZ"})
        EXPECT_THROW(ParseHex(bad), std::runtime_error) << bad;
}

TEST(CardKinds, MakesTheNamedModelAndRefusesUnknownKinds) {
    auto card = MakeCard(CardFile::Parse("fixed\natr = 3B 68\n"));
    EXPECT_EQ(card->Atr(), (Bytes{0x3B, 0x68}));
    EXPECT_EQ(card->Process({0x00, 0xA4, 0x04, 0x00}), (Bytes{0x90, 0x00}));
    EXPECT_THROW(MakeCard(CardFile::Parse("no-such-kind\natr = 3B\n")), std::runtime_error);
    EXPECT_THROW(MakeCard(CardFile::Parse("fixed\nanswer = 90 00\n")),
                 std::runtime_error);  // no ATR
    // An empty answer would hang vpcd: refused when the card is made.
    EXPECT_THROW(MakeCard(CardFile::Parse("fixed\natr = 3B\nanswer =\n")), std::runtime_error);
}

}  // namespace
}  // namespace tarvik::cardsim
