#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "settings/Settings.h"
#include "support/ScopedSettingsFile.h"

namespace tarvik {
namespace {

using test::ScopedSettingsFile;

TEST(Settings, DefaultsAreTheValuesTheCardsExpect) {
    const Settings defaults;
    EXPECT_EQ(defaults.dialogUserName, "mpjlslevg");
    EXPECT_EQ(defaults.dialogPasswordBase, "58203716");
    EXPECT_EQ(defaults.defaultLabel, "FORMATVELMAR");
    EXPECT_EQ(defaults.defaultPassword, "90417263");
    EXPECT_TRUE(defaults.modulePaths.empty());
}

TEST(Settings, PathComesFromTheVariableElseEtc) {
    ScopedSettingsFile file;
    EXPECT_EQ(SettingsPath(), file.Path());
    setenv("TARVIK_CONFIG", "", 1);
    EXPECT_EQ(SettingsPath(), "/etc/tarvik/tarvik.conf");
    unsetenv("TARVIK_CONFIG");
    EXPECT_EQ(SettingsPath(), "/etc/tarvik/tarvik.conf");
}

TEST(Settings, MissingFileMeansDefaults) {
    ScopedSettingsFile file;  // path set, file never written
    Settings changed;
    changed.dialogUserName = "someoneelse";
    SetCurrentSettings(changed);
    EXPECT_EQ(LoadSettings(), std::nullopt);
    EXPECT_EQ(CurrentSettings().dialogUserName, "mpjlslevg");
    EXPECT_EQ(CurrentSettings().dialogPasswordBase, "58203716");
}

struct GoodCase {
    const char* name;
    const char* text;
    Settings expected;
};

Settings With(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

TEST(Settings, GoodFilesAreRead) {
    const GoodCase cases[] = {
        {"empty file", "", Settings{}},
        {"only comments and blank lines", "# nothing set\n\n   \t\n  # indented comment\n",
         Settings{}},
        {"every key",
         "user_name = korisnik1\npassword_base = 12345678\ndefault_label = LABELA\n"
         "default_password = tajna12\nmodule.gclib.dll = /usr/lib/x86_64-linux-gnu/gclib.so\n"
         "module.pk2priv.dll=/opt/vendor/lib/pk2priv.so\n",
         With([](Settings& s) {
             s.dialogUserName = "korisnik1";
             s.dialogPasswordBase = "12345678";
             s.defaultLabel = "LABELA";
             s.defaultPassword = "tajna12";
             s.modulePaths["gclib.dll"] = "/usr/lib/x86_64-linux-gnu/gclib.so";
             s.modulePaths["pk2priv.dll"] = "/opt/vendor/lib/pk2priv.so";
         })},
        {"blanks and tabs around key and value, CRLF line ends, no final newline",
         "\t user_name\t=  ime sa razmakom \r\n# c\r\npassword_base=87654321",
         With([](Settings& s) {
             s.dialogUserName = "ime sa razmakom";
             s.dialogPasswordBase = "87654321";
         })},
        {"hash and equals inside a value are part of it", "default_password = a#b=c\n",
         With([](Settings& s) { s.defaultPassword = "a#b=c"; })},
        {"UTF-8 mark at the start", "\xEF\xBB\xBFuser_name = abcde\n",
         With([](Settings& s) { s.dialogUserName = "abcde"; })},
        {"path with blanks inside", "module.w32pk2pg.dll = /opt/my modules/pk2pg.so\n",
         With([](Settings& s) { s.modulePaths["w32pk2pg.dll"] = "/opt/my modules/pk2pg.so"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSettingsFile file;
        file.Write(c.text);
        ASSERT_EQ(LoadSettings(), std::nullopt);
        const Settings& got = CurrentSettings();
        EXPECT_EQ(got.dialogUserName, c.expected.dialogUserName);
        EXPECT_EQ(got.dialogPasswordBase, c.expected.dialogPasswordBase);
        EXPECT_EQ(got.defaultLabel, c.expected.defaultLabel);
        EXPECT_EQ(got.defaultPassword, c.expected.defaultPassword);
        EXPECT_EQ(got.modulePaths, c.expected.modulePaths);
    }
}

struct BadCase {
    std::string text;
    int line;
    const char* reason;  // part of the message that says what is wrong
};

TEST(Settings, BadFilesStopWithFileAndLine) {
    const BadCase cases[] = {
        {"user_name = abcdef\njust some words\n", 2, "nije oblika \"kljuc = vrednost\""},
        {"# c\n = value\n", 2, "nije oblika \"kljuc = vrednost\""},
        {"\n\nusername = abcdef\n", 3, "nepoznat kljuc \"username\""},
        {"User_Name = abcdef\n", 1, "nepoznat kljuc \"User_Name\""},
        {"module.gclib.dll = gclib.so\n", 1, "putanja modula \"gclib.dll\" mora biti apsolutna"},
        {"module.gclib.dll = ./lib/gclib.so\n", 1, "mora biti apsolutna"},
        {"module.gclib.dll =\n", 1, "mora biti apsolutna"},
        {"module. = /usr/lib/x.so\n", 1, "nedostaje ime modula"},
        {"user_name = abcd\n", 1, "\"user_name\" mora imati od 5 do 32 bajta (ima 4)"},
        {"user_name = 123456789012345678901234567890123\n", 1, "od 5 do 32"},
        {"password_base = 1234567\n", 1, "\"password_base\" mora imati tacno 8 bajtova (ima 7)"},
        {"password_base = 123456789\n", 1, "tacno 8"},
        {"default_label =\n", 1, "\"default_label\" mora imati od 1 do 32"},
        {"default_password = 12345678901234567\n", 1, "\"default_password\" mora imati od 1 do 16"},
        {"user_name = abcdef\n\nuser_name = ghijkl\n", 3, "\"user_name\" je vec zadat u redu 1"},
        {"module.a = /x.so\nmodule.a = /y.so\n", 2, "\"module.a\" je vec zadat u redu 1"},
        {std::string("user_name = abc\0def\n", 20), 1, "kontrolni znak"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedSettingsFile file;
        file.Write(c.text);
        const auto error = LoadSettings();
        ASSERT_TRUE(error.has_value());
        const std::string where = "Greska u datoteci podesavanja " + file.Path() + ", red " +
                                  std::to_string(c.line) + ": ";
        EXPECT_EQ(error->rfind(where, 0), 0u) << *error;
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
        // The settings in force stay the defaults: nothing of a bad file is half taken.
        EXPECT_EQ(CurrentSettings().dialogUserName, "mpjlslevg");
        EXPECT_TRUE(CurrentSettings().modulePaths.empty());
    }
}

TEST(Settings, BadFileAfterGoodLinesTakesNothing) {
    ScopedSettingsFile file;
    file.Write("user_name = abcdef\nmodule.x = /x.so\nbogus = 1\n");
    ASSERT_TRUE(LoadSettings().has_value());
    EXPECT_EQ(CurrentSettings().dialogUserName, "mpjlslevg");
    EXPECT_TRUE(CurrentSettings().modulePaths.empty());
}

TEST(Settings, ValuesNeverAppearInTheMessage) {
    ScopedSettingsFile file;
    file.Write("password_base = geheim-secret\n");
    const auto error = LoadSettings();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->find("geheim"), std::string::npos) << *error;
}

TEST(Settings, UnreadableFileIsAnErrorNotTheDefaults) {
    ScopedSettingsFile file;
    ASSERT_EQ(mkdir(file.Path().c_str(), 0700), 0);  // a directory where the file should be
    const auto error = LoadSettings();
    rmdir(file.Path().c_str());
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(file.Path()), std::string::npos) << *error;
    EXPECT_NE(error->find("ne moze da se"), std::string::npos) << *error;
}

}  // namespace
}  // namespace tarvik
