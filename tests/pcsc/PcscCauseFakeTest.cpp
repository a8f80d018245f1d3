// The cause behind an empty reader list, over the scripted fake: which
// pcsc-lite results mean "no service" and which "no reader".
#include <gtest/gtest.h>

#include <string>

#include "FakePcscApi.h"
#include "pcsc/PcscCause.h"

namespace tarvik {
namespace {

using test::FakePcscApi;

TEST(PcscCauseFake, EachResultNamesItsCauseAndNothingIsHeld) {
    struct Case {
        const char* call;  // the call that fails, or nullptr
        LONG result;
        bool readers;  // the service lists one reader when the listing succeeds
        PcscCause cause;
    };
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
        SCOPED_TRACE(std::string(c.call == nullptr ? "-" : c.call) + " " +
                     std::to_string(c.result));
        FakePcscApi api;
        if (c.readers) api.readers.push_back({"Reader 0", false, {}});
        if (c.call != nullptr) api.Fail(c.call, c.result);
        EXPECT_EQ(QueryPcscCause(api), c.cause);
        EXPECT_EQ(api.contexts, 0);
        EXPECT_EQ(api.lists, 0);
    }
}

TEST(PcscCauseFake, TextsNameTheServiceAndItsFix) {
    EXPECT_STREQ(PcscCauseText(PcscCause::kNone), "");
    EXPECT_STREQ(PcscCauseTextEnglish(PcscCause::kNone), "");
    for (const PcscCause cause : {PcscCause::kServiceUnreachable, PcscCause::kNoReader}) {
        for (const std::string text : {PcscCauseText(cause), PcscCauseTextEnglish(cause)}) {
            EXPECT_NE(text.find("pcscd"), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        }
    }
    EXPECT_NE(std::string(PcscCauseText(PcscCause::kServiceUnreachable))
                  .find("sudo systemctl start pcscd.socket"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvik
