/*
 * Runs the service's program with given command lines and checks its exit status and what it
 * prints. Each test passes an argument list to RunToEnd, or to Zip, which wraps it, and reads the
 * Outcome. The checks tell three results apart: status 0 for a command carried out, 1 for one that
 * could not be, and 2 for arguments that are refused. Tests that change files also look at the
 * configuration, the log or the archive left behind, since output alone would not show a side
 * effect.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "ChildProcess.h"
#include "ServiceFolder.h"
#include "TempFolder.h"
#include "TextPattern.h"

namespace {

namespace fs = std::filesystem;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;
using qdrm::test::TextPattern;

// Begins and ends with a newline, so expected texts are appended to it directly. Outputs compared
// in full start with it, refusals included.
const std::string kBanner =
    "\nQuendariumApiService 3.24.0\nCopyright (c) Quendarium. All rights reserved.\nhttps://quendarium.example/\n";
// This option has a message of its own; a bad --port value gets the general "the argument ('...')
// for option" wording instead.
const std::string kTelnetPortError = "QuendariumApiService: --telnet-port should be a number (1-65535) or 'off' (see --help)\n";

class CommandLine : public qdrm::test::ServiceFolder {};

TEST_F(CommandLine, VersionPrintsTheBranchAndTheFullVersion) {
    const Outcome version = RunToEnd({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, kBanner + "\nDevelopment branch : beta\nFull Version : 3.24.0-beta+110\n");
}

TEST_F(CommandLine, HelpListsEveryOptionAlsoWhenInstallAndRemoveAreBothAsked) {
    // Install and remove together contradict each other, so the program must answer with the help
    // and do neither.
    for (const auto& arguments : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--install", "--remove"}}) {
        const Outcome help = RunToEnd(arguments);
        EXPECT_EQ(help.status, 0);
        // Searching backwards from position 0 can match only at position 0, so this tests that the
        // output starts with the text.
        ASSERT_EQ(help.output.rfind(kBanner + "\nOptions:\n", 0), 0u) << help.output;
        std::size_t at = 0;
        for (const char* option : {"--install", "--remove", "--debug-log [=<on | off>(=on)]", "--zip-logs [path]",
                                   "--port port", "--telnet-port port | off", "--version", "--help"}) {
            // Each search starts where the last option was found, so the options must appear in
            // the order of the list. The newline and two spaces tie a match to the start of a help
            // line, not to a mention inside a description. Once one option is missing, at is npos
            // and the later ones fail too.
            at = help.output.find(std::string("\n  ") + option, at);
            EXPECT_NE(at, std::string::npos) << option << "\n" << help.output;
        }
        EXPECT_EQ(help.output.find("Service successfully"), std::string::npos);
    }
}

TEST_F(CommandLine, ATelnetPortThatIsNeitherANumberNorOffEndsWithStatusTwo) {
    // 65536 and 0x10000 are the same number, one above the highest port. "0x" and "0b2" have a
    // prefix but no valid digit after it, and "Off" shows that the word is case-sensitive.
    for (const char* value : {"65536", "0x10000", "abc", "", "-1", "+1", "0x", "0b2", "Off"}) {
        const Outcome outcome = RunToEnd({"--telnet-port", value});
        EXPECT_EQ(outcome.status, 2) << value;
        EXPECT_EQ(outcome.output, kBanner + kTelnetPortError) << value;
    }
    for (const char* value : {"off", "0", "65535", "0x1F", "0b101", "12abc"}) {
        // An accepted value needs --version after it, so that the run ends by printing the version
        // instead of starting the service.
        const Outcome outcome = RunToEnd({"--telnet-port", value, "--version"});
        EXPECT_EQ(outcome.status, 0) << value;
        EXPECT_EQ(outcome.output.find("ERROR"), std::string::npos) << value;
    }
}

TEST_F(CommandLine, APortThatIsNoWholeNumberUpTo65535EndsWithStatusTwo) {
    // Stricter than --telnet-port: hexadecimal is refused here, and so are digits followed by
    // letters.
    for (const char* value : {"-1", "65536", "12a", "+1", " 1", "0x10"}) {
        // The value is joined with "=" so that "-1" and " 1" stay part of this option. The refusal
        // must win over --version, whose text may not appear in the output.
        const Outcome outcome = RunToEnd({std::string("--port=") + value, "--version"});
        EXPECT_EQ(outcome.status, 2) << value;
        EXPECT_EQ(outcome.output, kBanner + "QuendariumApiService: the argument ('" + value +
                                      "') for option '--port' is invalid (see --help)\n")
            << value;
    }
}

// A command line the service does not take starts nothing: a mistyped option would
// otherwise start it on the default ports.
TEST_F(CommandLine, UnknownOptionsAndValuesASwitchDoesNotTakeEndWithStatusTwo) {
    // The field said holds only the part of the message that differs; the check adds the program's
    // name before it and the hint after it.
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {{"--prot", "27455"}, "unrecognised option '--prot'"},
        {{"--no-such-option", "--version"}, "unrecognised option '--no-such-option'"},
        {{"--version", "-x"}, "unexpected argument '-x'"},
        {{"27455"}, "unexpected argument '27455'"},
        {{"--port"}, "the required argument for option '--port' is missing"},
        {{"--version=1"}, "option '--version' does not take any arguments"},
        {{"--bundled=1"}, "option '--bundled' does not take any arguments"},
        {{"--debug-log", "maybe"}, "the argument ('maybe') for option '--debug-log' is invalid: it takes on or off"},
        {{"--debug-log=ON"}, "the argument ('ON') for option '--debug-log' is invalid: it takes on or off"},
    };
    for (const auto& c : cases) {
        // Written anew for each case, so that a refused command that still changed the
        // configuration is noticed. No log file may appear either.
        m_folder.Write(ConfigFile(), "lib.task\n");
        const Outcome outcome = RunToEnd(c.arguments);
        EXPECT_EQ(outcome.status, 2) << c.arguments[0];
        EXPECT_EQ(outcome.output, kBanner + "QuendariumApiService: " + c.said + " (see --help)\n") << c.arguments[0];
        EXPECT_EQ(TempFolder::Read(ConfigFile()), "lib.task\n") << c.arguments[0];
        EXPECT_FALSE(std::filesystem::exists(LogFile())) << c.arguments[0];
    }
    // The switch is accepted without a value, so the refusal of "--bundled=1" above concerns the
    // value alone.
    const Outcome bundled = RunToEnd({"--bundled", "--version"});
    EXPECT_EQ(bundled.status, 0) << bundled.output;
}

TEST_F(CommandLine, DebugLogWritesTheLogConfigurationAndSaysWhatAndWhere) {
    const std::string on = "\nDebug logging switched on for every section in " + ConfigFile().string() + "\n";
    const std::string off = "\nDebug logging switched off: no section listed in " + ConfigFile().string() + "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string config, said;
    };
    const Case cases[] = {
        {{"--debug-log"}, "*=DEBUG\n", on},
        {{"--debug-log=on"}, "*=DEBUG\n", on},
        {{"--debug-log=off"}, "", off},
    };
    for (const Case& c : cases) {
        // The earlier section must be gone afterwards: switching on leaves just "*=DEBUG", and
        // switching off leaves an empty file.
        m_folder.Write(ConfigFile(), "lib.task\n");
        const Outcome outcome = RunToEnd(c.arguments);
        EXPECT_EQ(outcome.status, 0) << c.arguments[0];
        EXPECT_EQ(outcome.output, kBanner + c.said) << c.arguments[0];
        EXPECT_EQ(TempFolder::Read(ConfigFile()), c.config) << c.arguments[0];
    }
}

TEST_F(CommandLine, DebugLogSaysWhenTheConfigurationCannotBeWrittenAndEndsWithStatusOne) {
    // A folder in the file's place makes opening it for writing fail, even for root, whom
    // permission bits would not stop.
    fs::create_directories(ConfigFile());
    const Outcome outcome = RunToEnd({"--debug-log"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, kBanner + "\nCould not update logging configuration : Is a directory\n\n");
}

class ZipLogs : public qdrm::test::ServiceFolder {
protected:
    void SetUp() override {
        ServiceFolder::SetUp();
        // The program lies in its log folder, beside its settings: only the logs and the
        // crash reports go into the archive.
        m_folder.Write(Bin() / "old.log", "an older log\n");
        m_folder.Write(Bin() / "QuendariumRecorderService-1.log", "another log\n");
        m_folder.Write(Bin() / "crash-reports" / "3.24.0-beta+110" / "crash-1.txt", "a crash\n");
        // This hidden log, the settings and a folder named like a log must all stay out of the
        // archive.
        m_folder.Write(Bin() / ".hidden.log", "not listed\n");
        m_folder.Write(Bin() / "QuendariumApiService.cfg", "{}\n");
        fs::create_directories(Bin() / "folder.log");
    }
    // The archive named in the output, after checking the lines around it.
    static fs::path Archive(const Outcome& outcome, const fs::path& folder) {
        static const TextPattern line(
            "\nCreating zip file: (.*/quendarium-logs-\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.zip)\n");
        const auto match = line.Search(outcome.output);
        // An empty path makes the caller's check for a regular file fail, which then prints the
        // output.
        if (!match) return {};
        const fs::path archive = match->groups[1];
        EXPECT_EQ(archive.parent_path(), folder);
        EXPECT_NE(outcome.output.find("\nSuccess\n"), std::string::npos) << outcome.output;
        // As private as the logs it holds.
        struct stat status {};
        EXPECT_EQ(::stat(archive.c_str(), &status), 0) << archive;
        // The mask drops the file type and keeps the permission bits: the owner reads and writes,
        // the group reads, others get nothing.
        EXPECT_EQ(status.st_mode & 07777, 0640u) << archive;
        return archive;
    }
    // The names in the archive.
    Outcome Zip(const std::vector<std::string>& arguments, const std::vector<std::string>* environment = nullptr,
                const std::string& workingFolder = {}) const {
        return RunToEnd(arguments, environment, workingFolder, std::chrono::seconds(90));
    }
    static std::string Listing(const fs::path& archive) { return ChildProcess::OutputOf({"/usr/bin/unzip", "-Z1", archive.string()}); }
};

TEST_F(ZipLogs, IntoAFolderWhoseNameAShellWouldSplit) {
    // If the path reached a shell unquoted, the part after the semicolon would run as a command
    // and create a file named "injected".
    const fs::path target = m_folder / "a b;touch injected";
    fs::create_directories(target);
    const Outcome outcome = Zip({"--zip-logs", target.string()});
    EXPECT_EQ(outcome.status, 0);
    const fs::path archive = Archive(outcome, target);
    ASSERT_TRUE(fs::is_regular_file(archive)) << outcome.output;
    // Names relative to the log folder, and nothing but logs and crash reports (this
    // run's own log among them when it has started one).
    std::string listing = Listing(archive);
    // Removed together with its newline, so that the remaining names still compare as whole lines.
    if (const auto own = listing.find("QuendariumApiService.log\n"); own != std::string::npos)
        listing.erase(own, std::string("QuendariumApiService.log\n").size());
    // The order counts too: upper case sorts before lower case, and each folder has an entry
    // before its contents.
    EXPECT_EQ(listing, "QuendariumRecorderService-1.log\ncrash-reports/\ncrash-reports/3.24.0-beta+110/\n"
                       "crash-reports/3.24.0-beta+110/crash-1.txt\nold.log");
    EXPECT_FALSE(fs::exists(m_folder / "injected"));
    EXPECT_FALSE(fs::exists(Bin() / "injected"));
}

TEST_F(ZipLogs, IntoTheWorkingFolderOrTheHomeFolder) {
    const fs::path work = m_folder / "work";
    fs::create_directories(work);
    const Outcome here = Zip({"--zip-logs"}, nullptr, work.string());
    EXPECT_EQ(here.status, 0);
    EXPECT_TRUE(fs::is_regular_file(Archive(here, work))) << here.output;

    const fs::path home = m_folder / "home";
    fs::create_directories(home / "logs");
    const std::vector<std::string> environment{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    // No shell expands the tilde here, so the program itself must replace it with the HOME given
    // above.
    const Outcome inHome = Zip({"--zip-logs=~/logs"}, &environment);
    EXPECT_EQ(inHome.status, 0);
    EXPECT_TRUE(fs::is_regular_file(Archive(inHome, home / "logs"))) << inHome.output;
}

TEST_F(ZipLogs, OnlyIntoAFolderElseItEndsWithStatusOne) {
    const fs::path file = m_folder.Write("a-file", "x");
    for (const fs::path& target : {file, m_folder / "missing"}) {
        const Outcome outcome = Zip({"--zip-logs=" + target.string()});
        EXPECT_EQ(outcome.status, 1);
        // The whole output is compared, so no "Creating zip file" line may come before the
        // refusal.
        EXPECT_EQ(outcome.output, kBanner + "Specified path must be a directory\n");
    }
}

TEST_F(ZipLogs, WithoutLogsItMakesNoArchiveAndEndsWithStatusOne) {
    // fs::remove also deletes the empty folder. The hidden log and the settings stay, and must not
    // count as logs.
    for (const char* log : {"old.log", "QuendariumRecorderService-1.log", "folder.log"}) fs::remove(Bin() / log);
    fs::remove_all(Bin() / "crash-reports");
    const fs::path target = m_folder / "target";
    fs::create_directories(target);
    const Outcome outcome = Zip({"--zip-logs", target.string()});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("\nFailed : no log files in "), std::string::npos) << outcome.output;
    // The failure must not leave an empty or partial archive behind.
    EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
