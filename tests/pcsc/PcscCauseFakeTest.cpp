// The cause behind an empty reader list, over the scripted fake: which
// pcsc-lite results mean "no service" and which "no reader", and the cause
// line the PC/SC layer notes where a step fails for one of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FakePcscApi.h"
#include "errors/FailureCause.h"
#include "errors/SecurityException.h"
#include "pcsc/PcscCause.h"
#include "pcsc/PcscConnection.h"
#include "pcsc/ReaderAccess.h"

namespace tarvik {
namespace {

using test::FakePcscApi;

// Each case uses a fresh fake with at most one reader and one scripted failure, then checks the
// verdict and that no context or reader list is left held.
TEST(PcscCauseFake, EachResultNamesItsCauseAndNothingIsHeld) {
    struct Case {
        const char* call;  // the call that fails, or nullptr
        LONG result;
        bool readers;  // the service lists one reader when the listing succeeds
        PcscCause cause;
    };
    // SCARD_E_NO_MEMORY and SCARD_E_INVALID_HANDLE map to kNone, so only service-loss and
    // no-reader results name a cause. In the ReleaseContext case there is no reader, so kNoReader
    // comes from the empty list and the failed release does not override it.
    const Case cases[] = {
        {"EstablishContext", SCARD_E_NO_SERVICE, true, PcscCause::kServiceUnreachable},
        {"EstablishContext", SCARD_E_SERVICE_STOPPED, true, PcscCause::kServiceUnreachable},
        {"EstablishContext", SCARD_F_COMM_ERROR, true, PcscCause::kServiceUnreachable},
        {"EstablishContext", SCARD_E_NO_MEMORY, true, PcscCause::kNone},
        {"ListReaders", SCARD_E_NO_SERVICE, true, PcscCause::kServiceUnreachable},
        {"ListReaders", SCARD_E_NO_READERS_AVAILABLE, true, PcscCause::kNoReader},
        {"ListReaders", SCARD_E_INVALID_HANDLE, true, PcscCause::kNone},
        {nullptr, SCARD_S_SUCCESS, false, PcscCause::kNoReader},  // an empty list
        {nullptr, SCARD_S_SUCCESS, true, PcscCause::kNone},
        // Failed clean-up after a good listing changes nothing.
        {"FreeMemory", SCARD_E_INVALID_HANDLE, true, PcscCause::kNone},
        {"ReleaseContext", SCARD_E_INVALID_HANDLE, false, PcscCause::kNoReader},
    };
    for (const auto& c : cases) {
        // The trace shows the call name, or "-", with the numeric result.
        SCOPED_TRACE(std::string(c.call == nullptr ? "-" : c.call) + " " +
                     std::to_string(c.result));
        FakePcscApi api;
        // The reader has no card and no ATR; the cause checks need only its presence in the list.
        if (c.readers) api.readers.push_back({"Reader 0", false, {}});
        if (c.call != nullptr) api.Fail(c.call, c.result);
        EXPECT_EQ(QueryPcscCause(api), c.cause);
        // These stay zero even where ReleaseContext fails, because the fake lowers contexts on any
        // result.
        EXPECT_EQ(api.contexts, 0);
        EXPECT_EQ(api.lists, 0);
    }
}

// The operations keep their codes; the step that failed for a missing service
// or reader notes the line that names it. Other failures, and clean-up that
// fails after a good result, note nothing.
TEST(PcscCauseFake, FailingStepNotesItsCause) {
    // Taken once so that each case can compare the line noted by the failing step.
    const std::string unreachable = PcscCauseText(PcscCause::kServiceUnreachable);
    const std::string noReader = PcscCauseText(PcscCause::kNoReader);
    auto list = [](FakePcscApi& api) {
        std::vector<std::string> names;
        // The listing's own return value is the operation code for these cases.
        return ReaderAccess(api).ListReaders(names);
    };
    auto states = [](FakePcscApi& api) {
        std::vector<ListedReader> readers;
        return ReaderAccess(api).ListReaderStates(readers);
    };
    // Yields the thrown code, or 0 when GetAtrText completes.
    auto atr = [](FakePcscApi& api) -> std::uint32_t {
        std::string text;
        std::size_t length = 0;
        try {
            GetAtrText(api, "R", text, length);
        } catch (const SecurityException& e) {
            return e.GetCode();
        }
        return 0;
    };
    // Connects and sends a four-byte command with Le 0 into a 16-byte buffer; yields a thrown code
    // or 0.
    auto exchange = [](FakePcscApi& api) -> std::uint32_t {
        try {
            PcscConnection connection(api, "R", SCARD_SHARE_SHARED);
            connection.Connect();
            const std::uint8_t command[] = {0x00, 0xA4, 0x04, 0x00};
            std::uint8_t answer[16];
            std::size_t length = 0;
            connection.Transmit(command, 0, sizeof command, 0, answer, sizeof answer, length);
        } catch (const SecurityException& e) {
            return e.GetCode();
        }
        return 0;
    };
    struct Case {
        const char* name;
        const char* call;  // the call that fails, or nullptr
        LONG result;
        bool noReaders;
        std::function<std::uint32_t(FakePcscApi&)> operation;
        std::uint32_t code;
        std::string cause;
    };
    // The two "ATR" cases expect the same 263 for different failing calls and differ only in the
    // noted line. The ReleaseContext case returns 8 yet notes nothing, since clean-up after a good
    // listing adds no cause.
    const Case cases[] = {
        {"no service at the listing", "EstablishContext", SCARD_E_NO_SERVICE, false, list, 1,
         unreachable},
        {"a service without readers", "ListReaders", SCARD_E_NO_READERS_AVAILABLE, false, list, 2,
         noReader},
        {"an empty list", nullptr, 0, true, list, 3, noReader},
        {"the ATR keeps 263", "ListReaders", SCARD_E_NO_READERS_AVAILABLE, false, atr, 263,
         noReader},
        {"the service gone at the connect", "Connect", SCARD_E_SERVICE_STOPPED, false, atr, 263,
         unreachable},
        {"the service gone at the states", "GetStatusChange", SCARD_F_COMM_ERROR, false, states, 5,
         unreachable},
        {"the service gone at an exchange", "Transmit", SCARD_E_NO_SERVICE, false, exchange, 1,
         unreachable},
        {"another listing failure", "ListReaders", SCARD_E_INVALID_HANDLE, false, list, 2, ""},
        {"clean-up after a good listing", "ReleaseContext", SCARD_E_NO_SERVICE, false, list, 8, ""},
        {"success", nullptr, 0, false, atr, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePcscApi api;
        // Reader "R" has a card and a two-byte ATR; only the empty-list case omits it.
        if (!c.noReaders) api.readers.push_back({"R", true, {0x3B, 0x68}});
        if (c.call != nullptr) api.Fail(c.call, c.result);
        // Opened per case so that Take returns only what this operation noted, or an empty string.
        FailureCauseScope causes;
        EXPECT_EQ(c.operation(api), c.code);
        EXPECT_EQ(causes.Take(), c.cause);
    }
}

TEST(PcscCauseFake, TextsNameTheServiceAndItsFix) {
    EXPECT_STREQ(PcscCauseText(PcscCause::kNone), "");
    EXPECT_STREQ(PcscCauseTextEnglish(PcscCause::kNone), "");
    // Both text variants of each real cause must mention pcscd and fit on one line.
    for (const PcscCause cause : {PcscCause::kServiceUnreachable, PcscCause::kNoReader}) {
        for (const std::string text : {PcscCauseText(cause), PcscCauseTextEnglish(cause)}) {
            EXPECT_NE(text.find("pcscd"), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        }
    }
    // The start command is required only in PcscCauseText for the unreachable service.
    EXPECT_NE(std::string(PcscCauseText(PcscCause::kServiceUnreachable))
                  .find("sudo systemctl start pcscd.socket"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvik
