/*
 * Tests the command-line front end by running it in-process through test::RunWith, which returns
 * the exit status with the captured standard output and error. The program's command table is
 * extended with one command of the tests' own, so that argument parsing, settings loading and the
 * help listing can be watched without a card. The Cli fixture gives each test a private settings
 * file that tests overwrite with Write before a run. The tests cover explain against the message
 * catalogue, negative codes, usage errors, help and version, the order of settings loading and the
 * invariants of the command table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cli/Args.h"
#include "cli/Cli.h"
#include "cli/Command.h"
#include "errors/ErrorMessages.h"
#include "settings/Settings.h"
#include "support/CliRun.h"
#include "support/ScopedSettingsFile.h"

namespace tarvik::cli {
namespace {

using test::CliRun;

// A command of the tests' own, added to the program's table.
int RunEcho(const std::vector<std::string>& args, Streams& io) {
    ParsedArgs parsed;
    // --reader is declared to take a value and --stdin to be a bare flag; a parse failure goes to
    // UsageError, which ends the run with the usage status.
    if (auto error = ParseArgs(args, {{"--reader", true}, {"--stdin", false}}, parsed)) {
        return UsageError(io, *error);
    }
    // The line shows the reader value or "-", the --stdin flag streamed as 0 or 1, and the count
    // of positional arguments: {"--reader=A B", "-"} prints "A B|0|1" because a lone "-" is
    // positional.
    io.out << parsed.Value("--reader").value_or("-") << "|" << parsed.Has("--stdin") << "|"
           << parsed.positional.size() << "\n";
    // A status distinct from kExitOk lets the tests tell that this command's body ran, rather than
    // help or an early exit.
    return kExitCardFailed;
}

std::span<const CommandSpec> CommandsWithEcho() {
    // Built once on first call: a copy of the program's table with the test command appended;
    // "zz-test-echo" sorts after every name in the real table, so the name order of the copy
    // holds.
    static const std::vector<CommandSpec> commands = [] {
        std::vector<CommandSpec> table(Commands().begin(), Commands().end());
        table.push_back({"zz-test-echo", "--reader NAME [--stdin]", "test command", "", RunEcho});
        return table;
    }();
    // The span refers to the static vector, so it stays valid for every later run.
    return commands;
}

// Every run in the fixture tests goes through the extended table; input defaults to an empty
// standard input.
CliRun RunWith(const std::vector<std::string>& args, const std::string& input = {}) {
    return test::RunWith(CommandsWithEcho(), args, input);
}

// Every test runs against its own (empty) settings file, never /etc.
class Cli : public ::testing::Test {
protected:
    // Constructed anew for each test; tests write its text and read Path() and Dir().
    test::ScopedSettingsFile settings_;
};

TEST_F(Cli, ExplainPrintsTheCatalogueText) {
    const struct {
        const char* code;
        std::string text;
    } cases[] = {
        {"0", "Operacija je uspesno izvrsena"},
        {"322", "Tip kartice je nepoznat"},
        {"67", "Svi potrebni podaci nisu ispravno uneti.\nProverite duzinu unetih podataka"},
        {"320", "Greska pri odredjivanju duzine kljuca iz sertifikata "},  // trailing blank kept
        {"1262", "Greska pri azuriranju tabele PasswordChanged"},
        {"1263", "Nedokumentovana greska"},
        {"4294967295", "Nedokumentovana greska"},
        {"-1", "Nedokumentovana greska"},
        {"0009", "Serijski broj kartice nije isti"},
        {"-0", "Operacija je uspesno izvrsena"},
    };
    // "0009" and "-0" show that leading zeros and a negated zero parse to the same codes as 9 and
    // 0, while 4294967295, -1 and 1263 fall outside the catalogue.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const CliRun run = RunWith({"explain", c.code});
        EXPECT_EQ(run.status, kExitOk);
        EXPECT_EQ(run.out, c.text + "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(Cli, ExplainAgreesWithTheCatalogueForEveryCode) {
    // Runs every code from 0 up to 1263, the first code past 1262 that the case table shows as
    // undocumented; ASSERT stops at the first mismatch instead of reporting hundreds.
    for (ResultCode code = 0; code <= 1263; ++code) {
        const CliRun run = RunWith({"explain", std::to_string(code)});
        ASSERT_EQ(run.out, std::string(GetErrorMessage(code)) + "\n") << code;
    }
}

// A negative code n stands for 2^32 + n: -14 gives 4294967296 - 14 = 4294967282. -4294966296 would
// give 1000, but it lies below the 32-bit signed range, so it is refused with the usage status.
TEST_F(Cli, NegativeCodesAreTheirTwosComplement) {
    const struct {
        const char* negative;
        const char* unsignedForm;
    } cases[] = {
        {"-14", "4294967282"},
        {"-1", "4294967295"},
        {"-2147483648", "2147483648"},
        {"-4294966296", nullptr},  // would be 1000 if wrapped: refused instead
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.negative);
        for (const char* english : {"", "--english"}) {
            std::vector<std::string> args{"explain", c.negative};
            if (*english) args.push_back(english);
            const CliRun run = RunWith(args);
            if (c.unsignedForm == nullptr) {
                EXPECT_EQ(run.status, kExitUsage);
                continue;
            }
            std::vector<std::string> unsignedArgs{"explain", c.unsignedForm};
            if (*english) unsignedArgs.push_back(english);
            EXPECT_EQ(run.status, kExitOk);
            // The negative form is judged against the output of its unsigned form, in both
            // languages, not against fixed texts.
            EXPECT_EQ(run.out, RunWith(unsignedArgs).out);
        }
    }
    // And the negative form reaches the English table the same way.
    EXPECT_EQ(RunWith({"explain", "--english", "-14"}).out,
              std::string(GetErrorMessageEnglish(4294967282u)) + "\n");
}

TEST_F(Cli, ExplainEnglish) {
    EXPECT_EQ(RunWith({"explain", "0", "--english"}).out, "Operation is Successfully\n");
    EXPECT_EQ(RunWith({"explain", "--english", "1000"}).out,
              std::string(GetErrorMessageEnglish(1000)) + "\n");
    EXPECT_EQ(RunWith({"explain", "--english", "4294967295"}).out, "Undocumented error\n");
    // 1000 has only an English text.
    EXPECT_EQ(RunWith({"explain", "1000"}).out, "Nedokumentovana greska\n");
}

// The accepted range is -2147483648 to 4294967295; the cases just past each end, as well as signs,
// blanks and hex, fail as non-integers.
TEST_F(Cli, UsageErrorsExit64WithTheReasonOnStderr) {
    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{}, "nije zadata komanda"},
        {{"frobnicate"}, "nepoznata komanda \"frobnicate\""},
        {{"--frobnicate"}, "nepoznata opcija \"--frobnicate\""},
        {{"explain"}, "nedostaje KOD"},
        {{"explain", "--english"}, "nedostaje KOD"},
        {{"explain", "abc"}, "\"abc\" nije ceo broj"},
        {{"explain", ""}, "\"\" nije ceo broj"},
        {{"explain", "12a"}, "nije ceo broj"},
        {{"explain", "+5"}, "nije ceo broj"},
        {{"explain", " 5"}, "nije ceo broj"},
        {{"explain", "0x10"}, "nije ceo broj"},
        {{"explain", "-"}, "nije ceo broj"},
        {{"explain", "4294967296"}, "nije ceo broj"},
        {{"explain", "-2147483649"}, "nije ceo broj"},
        {{"explain", "99999999999999999999999"}, "nije ceo broj"},
        {{"explain", "1", "2"}, "suvisan argument \"2\""},
        {{"explain", "1", "--german"}, "nepoznata opcija \"--german\""},
        {{"explain", "1", "--english", "--english"}, "opcija --english je zadata dva puta"},
        {{"explain", "1", "--english=yes"}, "opcija --english ne prima vrednost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const CliRun run = RunWith(c.args);
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        // Each usage error points the user to the help.
        EXPECT_NE(run.err.find("tarvik-cli --help"), std::string::npos) << run.err;
    }
}

TEST_F(Cli, OptionsEndAtDoubleDash) {
    // After "--" no argument is an option: "-14" is taken as a code, and "--english" becomes a
    // positional that is not an integer.
    EXPECT_EQ(RunWith({"explain", "--", "-14"}).status, kExitOk);
    EXPECT_EQ(RunWith({"explain", "--", "--english"}).status, kExitUsage);
}

TEST_F(Cli, HelpAndVersion) {
    const CliRun help = RunWith({"--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("explain KOD [--english]"), std::string::npos) << help.out;
    // Every exit status a command can end with has its line.
    const std::string statuses = help.out.substr(help.out.find("Izlazni status:\n"));
    for (const int status : {kExitOk, kExitCheckFailed, kExitCardFailed, kExitNewPinUncertain,
                             kExitUsage, kExitIo, kExitSettings}) {
        std::string number = std::to_string(status);
        // Right-aligns the status to four columns, e.g. 64 becomes "  64", matching one status
        // line of the help.
        number.insert(0, 4 - number.size(), ' ');
        EXPECT_NE(statuses.find("\n" + number + "  "), std::string::npos) << status;
    }

    const CliRun commandHelp = RunWith({"explain", "--help"});
    EXPECT_EQ(commandHelp.status, kExitOk);
    // rfind with position 0 equals 0 only when the text starts with that prefix.
    EXPECT_EQ(commandHelp.out.rfind("Upotreba: tarvik-cli explain KOD [--english]\n", 0), 0u);

    const CliRun version = RunWith({"--version"});
    EXPECT_EQ(version.status, kExitOk);
    EXPECT_EQ(version.out.rfind("tarvik-cli ", 0), 0u);
    EXPECT_EQ(version.out.back(), '\n');
}

// A command that uses the settings does not run on a file it cannot trust.
TEST_F(Cli, MalformedSettingsExit78BeforeTheCommandRuns) {
    settings_.Write("user_name = abcdef\nno equals sign here\n");
    const CliRun run = RunWith({"zz-test-echo", "--reader", "R"});
    EXPECT_EQ(run.status, kExitSettings);
    // Nothing on stdout shows that the command body never ran.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Greska u datoteci podesavanja " + settings_.Path() +
                           ", red 2: red nije oblika \"kljuc = vrednost\".\n");
}

TEST_F(Cli, SettingsAreLoadedBeforeTheCommand) {
    settings_.Write("user_name = korisnik\n");
    // The card-failed status is the echo command's own, so the command ran; the loaded value is
    // then visible through CurrentSettings.
    EXPECT_EQ(RunWith({"zz-test-echo", "--reader", "R"}).status, kExitCardFailed);
    EXPECT_EQ(CurrentSettings().dialogUserName, "korisnik");
}

// Help, the version and explain need no setting: they work whatever the file
// holds, also when it is missing or unreadable.
TEST_F(Cli, HelpVersionAndExplainNeedNoSettings) {
    const std::vector<std::vector<std::string>> commands = {
        {"explain", "67"},      {"explain", "0", "--english"}, {"--help"},
        {"--version"},          {"explain", "--help"},         {"change-user-pin", "--help"},
        {"zz-test-echo", "-h"},
    };
    // The second text holds an embedded NUL byte; the length 16 is passed because a constructor
    // taking only the literal would stop at the NUL.
    const std::string brokenFiles[] = {"no equals sign\n", std::string("user_name = a\0b\n", 16)};
    for (const std::string& text : brokenFiles) {
        settings_.Write(text);
        for (const auto& args : commands) {
            SCOPED_TRACE(args.front() + " " + args.back());
            const CliRun run = RunWith(args);
            EXPECT_EQ(run.status, kExitOk) << run.err;
            EXPECT_NE(run.out, "");
            EXPECT_EQ(run.err, "");
        }
    }
    // Pointing the settings path at a file that does not exist: explain still succeeds, while a
    // command needing settings ends with the settings status.
    setenv("TARVIK_CONFIG", (settings_.Dir() + "/missing.conf").c_str(), 1);
    EXPECT_EQ(RunWith({"explain", "1"}).status, kExitOk);
    EXPECT_EQ(RunWith({"zz-test-echo", "--reader", "R"}).status, kExitSettings);
}

// A command added to the table appears in the help and runs with its arguments.
TEST_F(Cli, CommandInTheTableRunsWithItsOptions) {
    EXPECT_NE(RunWith({"--help"}).out.find("zz-test-echo --reader NAME [--stdin]"),
              std::string::npos);
    const CliRun run = RunWith({"zz-test-echo", "--reader", "Test VPCD 00 00", "--stdin"});
    EXPECT_EQ(run.status, kExitCardFailed);
    EXPECT_EQ(run.out, "Test VPCD 00 00|1|0\n");
    // "--reader=A B" gives the value in the same argument, blanks included.
    EXPECT_EQ(RunWith({"zz-test-echo", "--reader=A B", "-"}).out, "A B|0|1\n");
    // --reader as the last argument has no value to take, which is a usage error.
    const CliRun missing = RunWith({"zz-test-echo", "--reader"});
    EXPECT_EQ(missing.status, kExitUsage);
    EXPECT_NE(missing.err.find("opciji --reader nedostaje vrednost"), std::string::npos);
}

// The one table: every name once, in name order (the order of --help), each
// with its texts and a run; the help lists exactly these commands.
TEST(CommandTable, NamesOnceInOrderEachWithTextsAndARun) {
    const auto commands = Commands();
    // The real table holds exactly seven commands; the echo command is not among them.
    ASSERT_EQ(commands.size(), 7u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const CommandSpec& c = commands[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(names.insert(c.name).second);
        if (i > 0) {
            // strcmp below zero for each adjacent pair proves strictly ascending names, hence no
            // duplicates.
            EXPECT_LT(std::strcmp(commands[i - 1].name, c.name), 0);
        }
        EXPECT_NE(c.usage, nullptr);
        EXPECT_NE(std::strlen(c.summary), 0u);
        EXPECT_NE(c.details, nullptr);
        EXPECT_NE(c.run, nullptr);
    }
    EXPECT_EQ(names, (std::set<std::string>{"atr", "change-admin-pin", "change-user-pin", "explain",
                                            "readers", "status", "unblock"}));
    // Only explain runs without the settings.
    for (const CommandSpec& c : commands) {
        // needsSettings is true for every command except explain.
        EXPECT_EQ(c.needsSettings, std::string(c.name) != "explain") << c.name;
    }

    // Uses the program's own table, without the test command.
    const CliRun help = test::RunWith({"--help"});
    const std::string list = help.out.substr(help.out.find("Komande:\n"));
    std::size_t at = 0;
    for (const CommandSpec& c : commands) {
        // Each search starts where the previous command was found, so the help must list the
        // commands in table order.
        const std::size_t line = list.find(std::string("\n  ") + c.name + " " + c.usage, at);
        EXPECT_NE(line, std::string::npos) << c.name;
        at = line;
    }
    EXPECT_EQ(help.out.find("zz-test-echo"), std::string::npos);
}

}  // namespace
}  // namespace tarvik::cli
