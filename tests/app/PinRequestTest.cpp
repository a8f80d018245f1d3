/*
 * Checks the app layer's PIN request rules. It covers the numbered input checks of CheckInput and
 * the order they run in, the dialog credentials that BuildCredentials makes from the new PIN and
 * the current settings, and the texts and icons that OutcomeMessage and FailureText give a
 * finished run. In the input table, each row carries the number and message of the first rule it
 * breaks, or 0 and null when the request is accepted. BuildCredentials reads the process-wide
 * settings, so its fixture puts the defaults back after each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/PinRequest.h"
#include "errors/CatalogueCodes.h"
#include "settings/Settings.h"

namespace tarvik {
namespace {

constexpr auto kUser = PinOperation::ChangeUserPin;
constexpr auto kAdmin = PinOperation::ChangeAdminPin;
constexpr auto kUnblock = PinOperation::Unblock;

struct CheckCase {
    const char* name;
    PinOperation operation;
    const char* reader;
    std::string first;
    std::string fresh;
    std::string repeated;
    // The number of the first check that fails: 1 for the reader or the first PIN, 2 for the new
    // PIN, 3 for the repeated PIN, 4 for a length mismatch, 5 for the 4/6/8 rule, 6 for a content
    // mismatch, 7 for the printable-ASCII rule, and 0 when none fails.
    int number;
    const char* message;  // null when accepted
};

// Many rows also carry faults for later checks, so each row fixes which check wins. An unselected
// reader beats good PINs, a length mismatch beats two bad lengths, the 4/6/8 rule beats the
// comparison, and the comparison beats the ASCII test. The first PIN is called Admin in an admin
// change and in an unblock. The new PIN is called User everywhere except in an admin change.
TEST(CheckInput, ChecksInTheirOrder) {
    // A reader name for the rows that must get past check 1.
    const char* kReader = "Test VPCD 00 00";
    const char* kMismatch = "Novi Pin kod nije identicno unet";
    const char* kLength = "Novi Pin kod moze biti duzine 4, 6 ili 8 znakova";
    const char* kAscii =
        "Novi Pin kod moze sadrzati samo cifre, slova bez kvacica i obicne znake (ASCII)";
    const CheckCase cases[] = {
        {"reader is tested first", kUser, "", "", "", "", 1, "Citac kartica nije izabran"},
        {"reader first even with good PINs", kUser, "", "1111", "1234", "1234", 1,
         "Citac kartica nije izabran"},
        {"first PIN of a user change", kUser, kReader, "", "", "", 1, "User Pin kod nije unet"},
        {"first PIN of an admin change", kAdmin, kReader, "", "1234", "1234", 1,
         "Admin Pin kod nije unet"},
        {"first PIN of an unblock", kUnblock, kReader, "", "1234", "1234", 1,
         "Admin Pin kod nije unet"},
        {"new PIN of a user change", kUser, kReader, "1111", "", "", 2,
         "Novi User Pin kod nije unet"},
        {"new PIN of an admin change", kAdmin, kReader, "1111", "", "1234", 2,
         "Novi Admin Pin kod nije unet"},
        {"new PIN of an unblock", kUnblock, kReader, "1111", "", "", 2,
         "Novi User Pin kod nije unet"},
        {"repeated PIN before any length test", kUser, kReader, "1111", "12345", "", 3,
         "Novi Pin kod nije unet"},
        {"length mismatch before the 4/6/8 rule", kUser, kReader, "1111", "1234", "12345", 4,
         kMismatch},
        {"length mismatch of two bad lengths", kUser, kReader, "1111", "123", "12345", 4,
         kMismatch},
        {"five characters typed twice", kUser, kReader, "1111", "12345", "12345", 5, kLength},
        {"length rule before the comparison", kUser, kReader, "1111", "abcde", "vwxyz", 5, kLength},
        {"two characters", kAdmin, kReader, "1111", "12", "12", 5, kLength},
        {"nine characters", kUnblock, kReader, "1111", "123456789", "123456789", 5, kLength},
        {"same length, different digits", kUser, kReader, "1111", "1234", "1243", 6, kMismatch},
        {"case ignored but letters differ", kUser, kReader, "1111", "ab12", "AB13", 6, kMismatch},
        {"lower case repeated in upper case", kUser, kReader, "1111", "abcd", "ABCD", 0, nullptr},
        {"mixed case, six characters", kUnblock, kReader, "1111", "aBc123", "AbC123", 0, nullptr},
        {"four digits", kUser, kReader, "1111", "1234", "1234", 0, nullptr},
        {"six digits", kAdmin, kReader, "1111", "123456", "123456", 0, nullptr},
        {"eight digits", kUnblock, kReader, "1111", "12345678", "12345678", 0, nullptr},
        {"first PIN gets no length test", kUser, kReader, "1", "1234", "1234", 0, nullptr},
        {"first PIN of any length", kAdmin, kReader, "123456789012", "1234", "1234", 0, nullptr},
        {"no digits-only rule", kUser, kReader, "x", "a b!", "A B!", 0, nullptr},
        // Lengths count UTF-8 bytes: two letters of two bytes each make four,
        // which passes the length rule and is then refused as not ASCII.
        {"two-byte letters count as bytes", kUser, kReader, "1111", "\xC4\x8D\xC4\x87",
         "\xC4\x8D\xC4\x87", 7, kAscii},
        {"three two-byte letters are six", kUnblock, kReader, "1111", "\xC4\x8D\xC4\x87\xC5\xBE",
         "\xC4\x8D\xC4\x87\xC5\xBE", 7, kAscii},
        // New PINs are printable ASCII, 0x20 to 0x7E; the old PIN goes as typed.
        {"a control character", kAdmin, kReader, "1111", "12\t4", "12\t4", 7, kAscii},
        {"DEL", kUser, kReader, "1111", "123\x7F", "123\x7F", 7, kAscii},
        {"one non-ASCII byte among six", kUser, kReader, "1111", "12345\xE9", "12345\xE9", 7,
         kAscii},
        {"blank and tilde are printable", kUser, kReader, "1111", " 12~", " 12~", 0, nullptr},
        {"old PIN outside ASCII is sent as typed", kUser, kReader, "\xC4\x8D\xC4\x87", "1234",
         "1234", 0, nullptr},
        {"two-byte letter and one ASCII: three bytes", kUser, kReader, "1111", "a\xC4\x8D",
         "a\xC4\x8D", 5, kLength},
        // Only ASCII letters fold: c with caron differs from its capital.
        {"non-ASCII letters do not fold", kUser, kReader, "1111", "\xC4\x8D\xC4\x87",
         "\xC4\x8C\xC4\x86", 6, kMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PinRequest request{c.reader, SecretBytes(c.first), SecretBytes(c.fresh),
                           SecretBytes(c.repeated)};
        const CheckResult result = CheckInput(request, c.operation);
        EXPECT_EQ(result.number, c.number);
        // Accepted() must agree with a zero number; the "four digits" row, for example, gives 0
        // and true.
        EXPECT_EQ(result.Accepted(), c.number == 0);
        if (c.message == nullptr) {
            EXPECT_EQ(result.message, nullptr);
        } else {
            ASSERT_NE(result.message, nullptr);
            EXPECT_STREQ(result.message, c.message);
            // A refused check is shown with its own message and no icon, while a successful
            // outcome has the Information icon.
            const UserMessage shown = CheckFailureMessage(result);
            EXPECT_EQ(shown.text, c.message);
            EXPECT_EQ(shown.icon, MessageIcon::None);
        }
    }
}

class BuildCredentialsTest : public ::testing::Test {
protected:
    // The settings are shared by the whole process: ComeFromTheSettings replaces them, and without
    // this reset later tests would see its user name and base.
    void TearDown() override { SetCurrentSettings(Settings{}); }
};

// The password is the new PIN laid over the first bytes of an 8-byte base when the PIN is shorter
// than 8; otherwise it is the base alone. For example, "1234" over the default base, which ends in
// 3716, gives 12343716. The user name comes from the settings unchanged.
TEST_F(BuildCredentialsTest, PasswordFromTheNewPinAndTheBase) {
    const struct {
        const char* pin;
        const char* password;
    } cases[] = {
        {"1234", "12343716"},      // four characters, then the last four of the base
        {"abcdef", "abcdef16"},    // six characters, then the last two
        {"87654321", "58203716"},  // eight characters are not copied: the base stays
        {"12345", "12345716"},     // lengths the checks refuse still follow the rule
        {"123456789", "58203716"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        const Credentials credentials = BuildCredentials(SecretBytes(std::string(c.pin)));
        EXPECT_EQ(credentials.userName, "mpjlslevg");
        EXPECT_EQ(credentials.userName.size(), 9u);
        EXPECT_EQ(credentials.password.view(), c.password);
        // The password is always 8 bytes whatever the PIN length, so 9 characters also give the
        // plain base.
        EXPECT_EQ(credentials.password.size(), 8u);
        EXPECT_EQ(credentials.password.data()[8], '\0');  // the 9-byte buffer's terminator
    }
}

// Both parts come from the settings current at the call. The name is "korisnik", and "1234" over
// "ABCDEFGH" keeps only the last four, EFGH; eight characters leave the base whole.
TEST_F(BuildCredentialsTest, ComeFromTheSettings) {
    Settings settings;
    settings.dialogUserName = "korisnik";
    settings.dialogPasswordBase = "ABCDEFGH";
    SetCurrentSettings(settings);
    const Credentials four = BuildCredentials(SecretBytes(std::string("1234")));
    EXPECT_EQ(four.userName, "korisnik");
    EXPECT_EQ(four.password.view(), "1234EFGH");
    EXPECT_EQ(BuildCredentials(SecretBytes(std::string("12345678"))).password.view(), "ABCDEFGH");
}

// Success gives the operation's own text with the Information icon. A failure gives "Greska - "
// and the catalogue message with no icon, whatever the operation.
TEST(Outcome, SuccessWithIconFailureWithout) {
    const struct {
        PinOperation operation;
        const char* success;
    } operations[] = {
        {PinOperation::ChangeUserPin, "User Pin kod je uspesno promenjen"},
        {PinOperation::ChangeAdminPin, "Admin Pin kod je uspesno promenjen"},
        {PinOperation::Unblock, "Kartica je uspesno deblokirana"},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.success);
        const UserMessage ok = OutcomeMessage(op.operation, kSuccess);
        EXPECT_EQ(ok.text, op.success);
        EXPECT_EQ(ok.icon, MessageIcon::Information);
        const UserMessage failed = OutcomeMessage(op.operation, kUnknownCardType);
        EXPECT_EQ(failed.text, "Greska - Tip kartice je nepoznat");
        EXPECT_EQ(failed.icon, MessageIcon::None);
    }
}

// When the new PIN took effect but a later step failed, the result keeps the success text, adds
// the warning on a second line and switches to the Warning icon.
TEST(Outcome, NewPinInEffectKeepsTheSuccessTextWithAWarning) {
    const UserMessage record = OutcomeMessage(PinOperation::ChangeUserPin, kNewPinRecordNotUpdated);
    EXPECT_EQ(record.text,
              "User Pin kod je uspesno promenjen\nUpozorenje: novi PIN kod vazi, ali zapis PIN "
              "koda na kartici nije azuriran");
    EXPECT_EQ(record.icon, MessageIcon::Warning);
    const UserMessage cleared = OutcomeMessage(PinOperation::Unblock, kNewPinCardNotCleared);
    // Only the first line is compared; the warning after the newline is not checked here.
    EXPECT_EQ(cleared.text.substr(0, cleared.text.find('\n')), "Kartica je uspesno deblokirana");
    EXPECT_EQ(cleared.icon, MessageIcon::Warning);
    // Not known to have failed: no "Greska - ", and the new PIN is named first.
    const UserMessage unknown = OutcomeMessage(PinOperation::ChangeAdminPin, kOutcomeUnknown);
    EXPECT_EQ(unknown.text, "Ishod promene PIN koda nije poznat: prvo probajte novi PIN kod");
    EXPECT_EQ(unknown.icon, MessageIcon::Warning);
    // A wrong PIN with tries left is a plain failure.
    const UserMessage wrong = OutcomeMessage(PinOperation::ChangeUserPin, kUserPinWrongTriesLeft);
    EXPECT_EQ(wrong.text, "Greska - Pogresan unos, preostalo je jos pokusaja unosa korisnika");
    EXPECT_EQ(wrong.icon, MessageIcon::None);
}

// FailureText puts "Greska - " before the catalogue message. Codes not in the catalogue, such as
// 1263 or 4294967295 (the largest 32-bit value), get the undocumented-error text.
TEST(Outcome, FailureTextFillsTheCatalogueMessage) {
    EXPECT_EQ(FailureText(kUnknownCardType), "Greska - Tip kartice je nepoznat");
    EXPECT_EQ(FailureText(kOtherCardSerial), "Greska - Serijski broj kartice nije isti");
    // A catalogue message that contains a line break keeps it in the text.
    EXPECT_EQ(
        FailureText(kBadLengths),
        "Greska - Svi potrebni podaci nisu ispravno uneti.\nProverite duzinu unetih podataka");
    EXPECT_EQ(FailureText(1263), "Greska - Nedokumentovana greska");
    EXPECT_EQ(FailureText(4294967295u), "Greska - Nedokumentovana greska");
    // The message goes in as it stands, trailing blank included.
    EXPECT_EQ(FailureText(320), "Greska - Greska pri odredjivanju duzine kljuca iz sertifikata ");
}

}  // namespace
}  // namespace tarvik
