#include <gtest/gtest.h>

#include <string>

#include "app/TypedText.h"
#include "secure/SecretBytes.h"

namespace tarvik {
namespace {

TEST(TypedText, DialogTextBecomesUtf8) {
    const struct {
        std::u16string typed;
        std::string bytes;
    } cases[] = {
        {u"", ""},
        {u"1234", "1234"},
        {u"\u010D\u0107\u017E", "\xC4\x8D\xC4\x87\xC5\xBE"},     // two-byte letters
        {u"12\u20AC", "12\xE2\x82\xAC"},                         // three bytes
        {u"a\U0001F600", "a\xF0\x9F\x98\x80"},                   // surrogate pair
        {u"1" + std::u16string(1, u'\xD83D'), "1\xEF\xBF\xBD"},  // lone high surrogate at the end
        {u"1" + std::u16string(1, u'\xD83D') + u"x", "1\xEF\xBF\xBDx"},  // and before a letter
        {std::u16string(1, u'\xDE00'), "\xEF\xBF\xBD"},                  // lone low surrogate
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},            // no terminator games
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TypedUtf16ToUtf8(c.typed).view(), c.bytes);
    }
}

TEST(TypedText, TerminalTextBecomesTheSameBytesAsTheDialogs) {
    const SecretBytes fromDialog = TypedUtf16ToUtf8(u"1\u010D\u0107\u017E");
    const struct {
        const char* codeset;
        std::string typed;
    } terminals[] = {
        {"UTF-8", "1\xC4\x8D\xC4\x87\xC5\xBE"},
        {"utf8", "1\xC4\x8D\xC4\x87\xC5\xBE"},
        {"ISO-8859-2", "1\xE8\xE6\xBE"},
        {"CP1250", "1\xE8\xE6\x9E"},
        // The C locale says nothing about the terminal: its bytes are read as UTF-8.
        {"ANSI_X3.4-1968", "1\xC4\x8D\xC4\x87\xC5\xBE"},
    };
    for (const auto& t : terminals) {
        SCOPED_TRACE(t.codeset);
        const auto bytes = TypedToUtf8(t.typed, t.codeset);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, fromDialog);
    }
}

TEST(TypedText, BytesThatAreNoTextAreRefused) {
    const struct {
        const char* codeset;
        std::string typed;
    } cases[] = {
        {"UTF-8", "\x80"},              // continuation byte alone
        {"UTF-8", "12\xC4"},            // cut-off sequence
        {"UTF-8", "\xC0\x80"},          // overlong NUL
        {"UTF-8", "\xE0\x80\xAF"},      // overlong slash
        {"UTF-8", "\xED\xA0\x80"},      // surrogate
        {"UTF-8", "\xF4\x90\x80\x80"},  // above U+10FFFF
        {"UTF-8", "\xFF"},
        {"ANSI_X3.4-1968", "\xE8\xE6"},  // Latin-2 bytes on a terminal that claims ASCII
        {"EUC-JP", "12\xA4"},            // cut-off double-byte character
        {"NO-SUCH-CHARSET", "1234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codeset);
        EXPECT_FALSE(TypedToUtf8(c.typed, c.codeset).has_value());
    }
}

TEST(TypedText, LocaleOfTheProcessIsUsed) {
    // Tests run in the C locale, whose ASCII is read as UTF-8.
    const auto bytes = TypedLocaleToUtf8("12\xC4\x8D");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->view(), "12\xC4\x8D");
}

TEST(SecretBytes, KeepsBytesAndTerminatorAcrossGrowthCopyAndMove) {
    SecretBytes pin;
    EXPECT_TRUE(pin.empty());
    EXPECT_EQ(pin.data()[0], '\0');
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const char chunk[] = {static_cast<char>('a' + i % 26), '\0', '7'};
        pin.Append(chunk, sizeof chunk);
        expected.append(chunk, sizeof chunk);
    }
    EXPECT_EQ(pin.view(), expected);
    EXPECT_EQ(pin.data()[pin.size()], '\0');

    SecretBytes copy = pin;
    copy.Overwrite(0, "ZZ", 2);
    EXPECT_EQ(pin.view(), expected);  // the copy owns its own bytes
    EXPECT_EQ(copy.view().substr(0, 2), "ZZ");

    SecretBytes moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined empty
    EXPECT_EQ(moved.size(), expected.size());
    EXPECT_THROW(moved.Overwrite(moved.size() - 1, "ab", 2), std::out_of_range);
    moved.Clear();
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace tarvik
