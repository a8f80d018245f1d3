/*
 * Tests how the settings file is found, refused or read. SettingsPath picks TARVIK_CONFIG, or
 * /etc/tarvik/tarvik.conf when the variable is empty or unset. LoadSettings parses key = value
 * lines and returns an error text, or nullopt on success. CurrentSettings is expected to change
 * only when the whole file passes. Each case works in its own ScopedSettingsFile, whose Path the
 * test expects SettingsPath to return. The refusal cases build files, folders, FIFOs and links
 * inside that file's Dir and point TARVIK_CONFIG at them. Cases that must give a file to another
 * owner run only as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "settings/Settings.h"
#include "support/ScopedSettingsFile.h"

namespace tarvik {
namespace {

using test::ScopedSettingsFile;

// A settings file with one good line, with the given mode.
std::string Conf(const std::string& path, mode_t mode) {
    std::ofstream(path) << "user_name = abcdef\n";
    // The ofstream creates the file under the process umask, so chmod afterwards sets the exact
    // mode the case names, for example 0664 for a file its group may write.
    chmod(path.c_str(), mode);
    return path;
}
std::string Folder(const std::string& path, mode_t mode) {
    // The mode given to mkdir is reduced by the umask, so chmod sets the mode the case asks for,
    // including the sticky bit of 01777.
    mkdir(path.c_str(), 0700);
    chmod(path.c_str(), mode);
    return path;
}
std::string Link(const std::string& target, const std::string& path) {
    // A failed symlink is recorded but the path is still returned, so the case goes on and its
    // load check fails too.
    if (symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
    return path;
}
std::string Owned(const std::string& path, uid_t owner) {
    // lchown changes the owner of a link itself rather than its target, and a group of -1 leaves
    // the group as it is; only root may do this, so the callers are marked needsRoot.
    if (lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        ADD_FAILURE() << "lchown " << path;
    return path;
}

// The later tests tell that the defaults are still in force by comparing dialogUserName with this
// same default value.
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
    // An empty TARVIK_CONFIG counts as unset: both lead to the /etc path.
    setenv("TARVIK_CONFIG", "", 1);
    EXPECT_EQ(SettingsPath(), "/etc/tarvik/tarvik.conf");
    unsetenv("TARVIK_CONFIG");
    EXPECT_EQ(SettingsPath(), "/etc/tarvik/tarvik.conf");
}

// Only the file in /etc may be missing: a file named in TARVIK_CONFIG was
// meant to be read.
TEST(Settings, MissingFileMeansDefaultsOnlyInEtc) {
    ScopedSettingsFile file;
    Settings changed;
    changed.dialogUserName = "someoneelse";
    // A non-default user name is installed first, so the check after the failed load shows that
    // the settings in force were left alone rather than reset.
    SetCurrentSettings(changed);
    std::remove(file.Path().c_str());
    const auto error = LoadSettings();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Datoteka podesavanja " + file.Path() + " ne postoji.");
    EXPECT_EQ(CurrentSettings().dialogUserName, "someoneelse");

    // Once the variable is gone the /etc path is used; when that file exists here, the
    // missing-file case cannot be made, so the rest is skipped.
    unsetenv("TARVIK_CONFIG");
    struct stat info {};
    if (lstat("/etc/tarvik/tarvik.conf", &info) == 0) {
        GTEST_SKIP() << "this machine has /etc/tarvik/tarvik.conf";
    }
    // A missing /etc file is not an error: the load returns nullopt, and the earlier "someoneelse"
    // gives way to the defaults.
    EXPECT_EQ(LoadSettings(), std::nullopt);
    EXPECT_EQ(CurrentSettings().dialogUserName, "mpjlslevg");
    EXPECT_EQ(CurrentSettings().dialogPasswordBase, "58203716");
}

// One accepted file: name labels the trace, text is the whole file, and expected holds the five
// fields the load must produce.
struct GoodCase {
    const char* name;
    const char* text;
    Settings expected;
};

// Starts from the defaults and applies change, so each case lists only what its file alters; each
// captureless lambda below converts to this function pointer.
Settings With(void (*change)(Settings&)) {
    Settings s;
    change(s);
    return s;
}

TEST(Settings, GoodFilesAreRead) {
    // The cases fix the parser's rules. Blank and comment lines set nothing. Blanks, tabs and CR
    // around key and value are cut. Only a leading '#' starts a comment, and only the first '='
    // splits. A "module." key stores the rest of the name in modulePaths. A leading UTF-8 mark is
    // skipped, and the last line needs no newline.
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
             // Blanks and tabs around the key and value are cut and the CR is dropped, while the
             // blanks inside the value stay.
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
        // ASSERT ends the test at the first case that fails to load, since comparing its fields
        // would tell nothing more.
        ASSERT_EQ(LoadSettings(), std::nullopt);
        const Settings& got = CurrentSettings();
        // Each field is compared on its own, so a failure names the field that differs.
        EXPECT_EQ(got.dialogUserName, c.expected.dialogUserName);
        EXPECT_EQ(got.dialogPasswordBase, c.expected.dialogPasswordBase);
        EXPECT_EQ(got.defaultLabel, c.expected.defaultLabel);
        EXPECT_EQ(got.defaultPassword, c.expected.defaultPassword);
        EXPECT_EQ(got.modulePaths, c.expected.modulePaths);
    }
}

struct BadCase {
    std::string text;
    // 1-based line of the file that the message must name; blank and comment lines are counted, as
    // the third case shows.
    int line;
    const char* reason;  // part of the message that says what is wrong
};

TEST(Settings, BadFilesStopWithFileAndLine) {
    // Keys are case-sensitive, and an empty module path counts as not absolute. user_name takes 5
    // to 32 bytes, password_base exactly 8, default_label 1 to 32 and default_password 1 to 16,
    // and the message gives the actual count. A repeated key names the line of its first use. The
    // last text is built with length 20 so that the NUL inside it is kept, where a plain literal
    // would stop there.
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
        // rfind from position 0 can only match at the start, so this checks that the message
        // begins with the file and line prefix.
        EXPECT_EQ(error->rfind(where, 0), 0u) << *error;
        EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
        // The settings in force stay the defaults: nothing of a bad file is half taken.
        EXPECT_EQ(CurrentSettings().dialogUserName, "mpjlslevg");
        EXPECT_TRUE(CurrentSettings().modulePaths.empty());
    }
}

TEST(Settings, BadFileAfterGoodLinesTakesNothing) {
    ScopedSettingsFile file;
    // The first two lines of this text are valid and only the third key is unknown; the checks
    // show that neither the user name nor the module path from those lines was taken.
    file.Write("user_name = abcdef\nmodule.x = /x.so\nbogus = 1\n");
    ASSERT_TRUE(LoadSettings().has_value());
    EXPECT_EQ(CurrentSettings().dialogUserName, "mpjlslevg");
    EXPECT_TRUE(CurrentSettings().modulePaths.empty());
}

TEST(Settings, ValuesNeverAppearInTheMessage) {
    ScopedSettingsFile file;
    // The 13-byte value is not 8 bytes long, so the load fails, and the message must not quote any
    // part of it.
    file.Write("password_base = geheim-secret\n");
    const auto error = LoadSettings();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->find("geheim"), std::string::npos) << *error;
}

// Only a regular file of at most 64 KiB is read: nothing that never ends, no
// FIFO that would wait for a writer, no folder.
TEST(Settings, OnlyARegularFileOfAtMost64KiBIsRead) {
    ScopedSettingsFile file;
    const std::string dir = file.Dir();
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    // One byte over the limit is refused, even though every byte belongs to a comment.
    std::ofstream(dir + "/large") << std::string(kMaxSettingsSize + 1, '#');
    // 20 bytes short of the limit plus "\n" (1) and "user_name = abcdef\n" (19) makes exactly
    // kMaxSettingsSize bytes, which must still be read.
    std::ofstream(dir + "/limit") << std::string(kMaxSettingsSize - 20, '#')
                                  << "\nuser_name = abcdef\n";
    const struct {
        std::string path;
        const char* outcome;  // the end of the message; empty when the file is read
    } cases[] = {
        {"/dev/zero", "nije obicna datoteka."},
        {"/dev/urandom", "nije obicna datoteka."},
        {dir + "/fifo", "nije obicna datoteka."},
        {dir + "/folder", "nije obicna datoteka."},
        {dir + "/folder/..", "nije obicna datoteka."},
        {dir + "/large", "je veca od 64 KiB."},
        {dir + "/limit", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setenv("TARVIK_CONFIG", c.path.c_str(), 1);
        // Resetting to the defaults before each load lets the accepted case show that "abcdef"
        // came from this file.
        SetCurrentSettings(Settings{});
        const auto error = LoadSettings();
        if (*c.outcome == '\0') {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(CurrentSettings().dialogUserName, "abcdef");
        } else {
            EXPECT_EQ(error, "Datoteka podesavanja " + c.path + " " + c.outcome);
        }
    }
    // The entries this test made itself are removed here.
    std::remove((dir + "/fifo").c_str());
    std::remove((dir + "/large").c_str());
    std::remove((dir + "/limit").c_str());
    rmdir((dir + "/folder").c_str());
}

// A file that others may change, or that sits in a folder others may change,
// is refused with the reason; a root-owned sticky folder (/tmp) is fine, and
// links are followed only where their owner is root or the real user.
TEST(Settings, FilesOthersMayChangeAreRefused) {
    const bool root = geteuid() == 0;  // only root can give files to another owner
    constexpr uid_t kOther = 65534;
    // The sticky folder owned by us passes only when the test runs as root, since the folder then
    // belongs to root; otherwise it counts as a folder others may change.
    const struct Case {
        const char* name;
        bool needsRoot;
        // Builds the case inside the test folder `d` (mode 0700, ours) and
        // returns the path to load.
        std::string (*build)(const std::string& d);
        const char* reason;  // "" = accepted
    } cases[] = {
        {"ours, 0644", false, [](const std::string& d) { return Conf(d + "/a", 0644); }, ""},
        {"group may write", false, [](const std::string& d) { return Conf(d + "/a", 0664); },
         "datoteku mogu da menjaju i drugi korisnici"},
        {"others may write", false, [](const std::string& d) { return Conf(d + "/a", 0646); },
         "datoteku mogu da menjaju i drugi korisnici"},
        {"owned by another user", true,
         [](const std::string& d) { return Owned(Conf(d + "/a", 0644), kOther); },
         "vlasnik datoteke nije root ni korisnik koji pokrece program"},
        {"folder others may write", false,
         [](const std::string& d) { return Conf(Folder(d + "/f", 0757) + "/a", 0644); },
         "direktorijum {d}/f mogu da menjaju i drugi korisnici"},
        {"folder with sticky bit, owned by us", false,
         [](const std::string& d) { return Conf(Folder(d + "/f", 01777) + "/a", 0644); },
         root ? "" : "direktorijum {d}/f mogu da menjaju i drugi korisnici"},
        {"folder with sticky bit, owned by another user", true,
         [](const std::string& d) {
             // Owned is applied to the folder, not to the file: the file is ours with mode 0644,
             // so the folder's owner is the only fault.
             return Conf(Owned(Folder(d + "/f", 01777), kOther) + "/a", 0644);
         },
         "vlasnik direktorijuma {d}/f nije root ni korisnik koji pokrece program"},
        {"folder above the folder", false,
         [](const std::string& d) {
             // g itself is 0755 but f above it is 0775, and the message names f: every folder on
             // the way to the file is checked.
             return Conf(Folder(Folder(d + "/f", 0775) + "/g", 0755) + "/a", 0644);
         },
         "direktorijum {d}/f mogu da menjaju i drugi korisnici"},
        {"link to a good file", false,
         [](const std::string& d) { return Link(Conf(d + "/a", 0644), d + "/link"); }, ""},
        {"link through a folder others may write", false,
         [](const std::string& d) {
             Conf(Folder(d + "/open", 0777) + "/a", 0644);
             // The path runs through the link into the 0777 folder, and the message names the
             // target {d}/open, so the folders are checked after the link is resolved.
             return Link(d + "/open", d + "/link") + "/a";
         },
         "direktorijum {d}/open mogu da menjaju i drugi korisnici"},
        {"relative link to a file others may write", false,
         [](const std::string& d) {
             Conf(d + "/a", 0666);
             // A relative target resolves from the link's folder: with d = /tmp/x1 it is
             // "../x1/a", which leads back to {d}/a, a file others may write.
             return Link("../" + d.substr(d.rfind('/') + 1) + "/a", d + "/link");
         },
         "datoteku mogu da menjaju i drugi korisnici"},
        {"link of another user in a sticky folder", true,
         [](const std::string& d) {
             const std::string sticky = Folder(d + "/f", 01777);
             Conf(d + "/a", 0644);
             // Only the link is given to the other user; its target stays ours and good, so the
             // link's owner is the one fault.
             return Owned(Link(d + "/a", sticky + "/link"), kOther);
         },
         "vlasnik simbolicke veze {d}/f/link nije root ni korisnik koji pokrece program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that needs root is skipped with a printed note rather than GTEST_SKIP, which
        // would end the remaining cases too.
        if (c.needsRoot && !root) {
            std::cout << "not root: case \"" << c.name << "\" left out\n";
            continue;
        }
        ScopedSettingsFile file;
        const std::string path = c.build(file.Dir());
        setenv("TARVIK_CONFIG", path.c_str(), 1);
        SetCurrentSettings(Settings{});
        const auto error = LoadSettings();
        std::string reason = c.reason;
        // Only the first "{d}" is replaced, and each reason holds at most one.
        if (const auto at = reason.find("{d}"); at != std::string::npos)
            reason.replace(at, 3, file.Dir());
        if (reason.empty()) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(CurrentSettings().dialogUserName, "abcdef");
        } else {
            EXPECT_EQ(error, "Datoteka podesavanja " + path + " se ne koristi: " + reason + ".");
            EXPECT_EQ(CurrentSettings().dialogUserName, "mpjlslevg");
        }
        // All cases use the same names inside one folder; removing them, which does nothing when
        // they do not exist, leaves the next case an empty start.
        std::filesystem::remove_all(file.Dir() + "/f");
        std::filesystem::remove_all(file.Dir() + "/open");
        std::filesystem::remove(file.Dir() + "/a");
        std::filesystem::remove(file.Dir() + "/link");
    }
}

}  // namespace
}  // namespace tarvik
