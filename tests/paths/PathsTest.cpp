/*
 * Tests how the program picks its settings, log and crash report folders from its own location,
 * the home and state folders and the temporary folder. The tests climb in layers: path comparison
 * and folder planning work on path values alone, ChooseFolders then creates and tries folders
 * below a temporary root, and ConfigurePaths finally publishes the result in the static Settings
 * members and cleans up old crash reports. Locations reach that code in a PathEnvironment value,
 * so the disk tests can keep to their own root. The Settings members outlive a test, so a test
 * that reads them has to set them first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "CapturingAppender.h"
#include "Errno.h"
#include "TempFolder.h"
#include "qdrmcommon/Configuration.h"
#include "qdrmlib/ApplicationVersion.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/Settings.h"

namespace {

namespace fs = std::filesystem;
using boost::system::error_code;
using qdrm::test::Errno;
using qdrm::common::FolderError;
using qdrm::common::PathEnvironment;
using qdrm::common::ProgramFolders;
using qdrm::test::TempFolder;

// Serves both as the name of the crash report subfolder and as the value ApplicationVersion must
// report, so it has to change together with the program's version, as do the separate parts
// checked at the end of the ConfigurePaths restart test.
constexpr const char* kVersion = "3.24.0-beta+110";

TEST(PathRules, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* base;
        bool within;
    };
    // A bare string prefix is not enough: /opt/quendarium-tools/bin begins with /opt/quendarium
    // yet lies outside it. A trailing slash makes no difference, and a path that leaves the base
    // again through ".." counts as outside.
    const Case cases[] = {
        {"/opt/quendarium", "/opt/quendarium", true},
        {"/opt/quendarium/bin", "/opt/quendarium", true},
        {"/opt/quendarium/", "/opt/quendarium", true},
        {"/opt/quendarium-tools/bin", "/opt/quendarium", false},
        {"/opt/quendariumTools", "/opt/quendarium", false},
        {"/opt/quendarium/../other", "/opt/quendarium", false},
        {"/opt", "/opt/quendarium", false},
        {"/Applications/Tool.app/Contents/MacOS", "/Applications", true},
        {"/ApplicationsX/Tool", "/Applications", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qdrm::common::IsWithin(c.path, c.base), c.within) << c.path;
}

TEST(PathRules, PlansTheFoldersFromWhereTheProgramLies) {
    struct Case {
        const char* executable;
        std::optional<fs::path> home;
        std::optional<fs::path> stateHome;
        // The bundled flag goes in and comes back changed: a program below /Applications turns it
        // from false to true, and no row turns it from true to false.
        bool bundledBefore;
        const char* settings;
        const char* logging;
        bool bundledAfter;
    };
    // The rows pin which rule wins. A program below /opt/quendarium gets the /var folders, and one
    // elsewhere keeps its files beside the executable. Once bundled, it uses the state folder if
    // that is absolute, so /state gives /state/quendarium, while "relative" is passed over for
    // /home/u/.local/state/quendarium.
    const Case cases[] = {
        {"/opt/quendarium/bin/QuendariumApiService", {}, {}, false, "/var/lib/quendarium", "/var/log/quendarium", false},
        {"/opt/quendarium-tools/bin/QuendariumApiService", {}, {}, false, "/opt/quendarium-tools/bin", "/opt/quendarium-tools/bin", false},
        {"/srv/hub/QuendariumApiService", {"/home/u"}, {}, false, "/srv/hub", "/srv/hub", false},
        {"/srv/hub/QuendariumApiService", {"/home/u"}, {}, true, "/home/u/.local/state/quendarium", "/home/u/.local/state/quendarium", true},
        {"/srv/hub/QuendariumApiService", {"/home/u"}, {"/state"}, true, "/state/quendarium", "/state/quendarium", true},
        {"/srv/hub/QuendariumApiService", {"/home/u"}, {"relative"}, true, "/home/u/.local/state/quendarium", "/home/u/.local/state/quendarium", true},
        {"/Applications/Tool.app/Contents/MacOS/QuendariumApiService", {"/home/u"}, {}, false, "/home/u/.local/state/quendarium", "/home/u/.local/state/quendarium", true},
        // Bundled without a home: the bundle rules clear both folders (current directory).
        {"/Applications/Tool.app/Contents/MacOS/QuendariumApiService", {}, {}, false, "", "", true},
        {"/home/u/Build/App.app/Contents/MacOS/QuendariumApiService", {"/home/u"}, {}, false, "", "", false},
        {"", {}, {}, false, "", "", false},
    };
    for (const Case& c : cases) {
        PathEnvironment environment{c.executable, c.home, c.stateHome, "/tmp"};
        bool bundled = c.bundledBefore;
        const ProgramFolders folders = qdrm::common::platform::PlanFolders(environment, kVersion, bundled);
        EXPECT_EQ(folders.m_settingsPath, c.settings) << c.executable;
        EXPECT_EQ(folders.m_loggingPath, c.logging) << c.executable;
        // With an empty log folder this expects the relative path crash-reports/3.24.0-beta+110,
        // which is resolved against the current directory.
        EXPECT_EQ(folders.m_crashReportFolder, fs::path(c.logging) / "crash-reports" / kVersion) << c.executable;
        EXPECT_EQ(bundled, c.bundledAfter) << c.executable;
    }
}

// Each test gets a fresh fixture and so an empty root, but m_folders carries over between several
// Choose calls within one test.
class Folders : public ::testing::Test {
protected:
    // Chooses folders for an executable at `executable` below the test's folder.
    bool Choose(const fs::path& executable, fs::path& failed, error_code& ec, bool bundled = false) {
        // The home folder is placed below the root too, so that a bundled choice never writes into
        // the real home of the user running the tests. The flag is Choose's own copy, so a change
        // made to it does not reach the test.
        PathEnvironment environment{m_root / executable, m_root.Path() / "home", {}, m_root / "tmp"};
        fs::create_directories(m_root / "tmp");
        return qdrm::common::platform::ChooseFolders(environment, kVersion, bundled, m_folders, failed, ec);
    }

    TempFolder m_root;
    ProgramFolders m_folders;
};

TEST_F(Folders, TheExecutablesFolderIsCreatedAndTested) {
    fs::path failed;
    error_code ec;
    ASSERT_TRUE(Choose("hub/bin/QuendariumApiService", failed, ec)) << failed << ": " << ec.message();
    EXPECT_EQ(m_folders.m_settingsPath, m_root / "hub/bin");
    EXPECT_EQ(m_folders.m_loggingPath, m_root / "hub/bin");
    EXPECT_EQ(m_folders.m_crashReportFolder, m_root / "hub/bin/crash-reports" / kVersion);
    EXPECT_TRUE(fs::is_directory(m_root / "hub/bin"));
    // The write test leaves a probe file called qdrm.test in the folder while it runs; a
    // successful start must remove it.
    EXPECT_FALSE(fs::exists(m_root / "hub/bin/qdrm.test"));

    // For a bundled program the executable's place no longer matters, hence the made-up name; the
    // folders come from the home folder alone.
    ASSERT_TRUE(Choose("ignored", failed, ec, true));
    EXPECT_EQ(m_folders.m_settingsPath, m_root / "home/.local/state/quendarium");
    EXPECT_TRUE(fs::is_directory(m_folders.m_settingsPath));
}

TEST_F(Folders, AFolderThatCannotBeUsedStopsStartUpByName) {
    m_root.Write("plain", "");
    // The mode is set by a separate chmod because the umask would strip bits at creation. The
    // sticky bit in 01777 does not excuse a folder that every user can write to.
    fs::create_directories(m_root / "shared");
    ::chmod((m_root / "shared").c_str(), 01777);
    struct Case {
        const char* executable;
        const char* folder;
        error_code error;
    };
    // In the first row "plain" is a file, so no folder can be made below it and the system's
    // ENOTDIR comes through. The last row uses the very folder that Choose passes as the temporary
    // one.
    const Case cases[] = {
        {"plain/bin/QuendariumApiService", "plain/bin", Errno(ENOTDIR)},
        {"shared/QuendariumApiService", "shared", make_error_code(FolderError::WritableByEveryone)},
        {"tmp/QuendariumApiService", "tmp", make_error_code(FolderError::TemporaryFolder)},
    };
    for (const Case& c : cases) {
        fs::path failed;
        error_code ec;
        // Marker values set anew for each case show that a refused folder leaves the caller's
        // earlier choice in place.
        m_folders = {"unchanged", "unchanged", "unchanged"};
        EXPECT_FALSE(Choose(c.executable, failed, ec)) << c.executable;
        // The reported path is the folder that was refused, not the executable, so that the
        // message at start-up can name it.
        EXPECT_EQ(failed, m_root / c.folder) << c.executable;
        EXPECT_EQ(ec, c.error) << c.executable << ": " << ec.message();
        EXPECT_EQ(m_folders.m_settingsPath, "unchanged");
    }
    EXPECT_EQ(make_error_code(FolderError::WritableByEveryone).message(), "the folder is writable by every user");
}

TEST_F(Folders, TheWriteTestNeverFollowsALeftOverLink) {
    const fs::path victim = m_root.Write("victim", "precious");
    fs::create_directories(m_root / "hub");
    // Opening the probe file for writing through this link would overwrite the victim's content.
    fs::create_symlink(victim, m_root / "hub/qdrm.test");
    m_root.Write("other/qdrm.test", "left by an interrupted start");
    fs::path failed;
    error_code ec;
    ASSERT_TRUE(Choose("hub/QuendariumApiService", failed, ec)) << ec.message();
    EXPECT_EQ(TempFolder::Read(victim), "precious");
    // symlink_status looks at the link itself; a plain exists would follow it and miss a link left
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / "hub/qdrm.test")));
    // An ordinary leftover file must not block the start either, and it is gone afterwards.
    ASSERT_TRUE(Choose("other/QuendariumApiService", failed, ec)) << ec.message();
    EXPECT_FALSE(fs::exists(m_root / "other/qdrm.test"));
}

TEST(CrashReports, OnlyOtherVersionsAreCleanedUp) {
    TempFolder root;
    root.Write(std::string("crash-reports/") + kVersion + "/00000001-Api.log", "report");
    root.Write("crash-reports/3.23.0/00000002-Api.log", "old");
    root.Write("crash-reports/loose.log", "older layout");
    const fs::path outside = root.Write("outside/keep.log", "not ours");
    fs::create_symlink(root / "outside", root / "crash-reports/link");

    // The four removed entries are the 3.23.0 folder, the log inside it, loose.log and the link.
    // The link goes as an entry of its own without being followed, so the file it leads to
    // survives.
    EXPECT_EQ(qdrm::common::CleanUpCrashReports(root / "crash-reports", kVersion), 4u);
    EXPECT_EQ(TempFolder::Read(root / "crash-reports" / kVersion / "00000001-Api.log"), "report");
    EXPECT_FALSE(fs::exists(root / "crash-reports/3.23.0"));
    EXPECT_FALSE(fs::exists(root / "crash-reports/loose.log"));
    EXPECT_EQ(TempFolder::Read(outside), "not ours");

    // Cleaning again finds nothing, and a missing folder counts as zero rather than as an error. A
    // plain file in the folder's place counts as one entry.
    EXPECT_EQ(qdrm::common::CleanUpCrashReports(root / "crash-reports", kVersion), 0u);
    EXPECT_EQ(qdrm::common::CleanUpCrashReports(root / "missing", kVersion), 0u);
    root.Write("file-in-the-way", "");
    EXPECT_EQ(qdrm::common::CleanUpCrashReports(root / "file-in-the-way", kVersion), 1u);
}

TEST(ConfigurePaths, FixesTheFoldersAndKeepsThisVersionsReportsAcrossRestarts) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    TempFolder root;
    const fs::path report = root.Write(std::string("svc/crash-reports/") + kVersion + "/00000001-Api.log", "report");
    root.Write("svc/crash-reports/3.0.0/00000002-Api.log", "old");
    const PathEnvironment environment{root / "svc/QuendariumApiService", {}, {}, root / "tmp"};

    // Two rounds stand for a start and a restart: the first removes the 3.0.0 reports and logs it
    // once, the second has nothing to remove and must stay silent.
    for (int start = 0; start < 2; ++start) {
        // The appender is shared, so without clearing it the first round's message would be
        // counted again in the second.
        log.Clear();
        fs::path failed;
        error_code ec;
        ASSERT_TRUE(qdrm::common::ConfigurePaths(environment, failed, ec)) << failed << ": " << ec.message();
        EXPECT_EQ(qdrm::lib::Settings::m_settingsPath, root / "svc");
        EXPECT_EQ(qdrm::lib::Settings::m_loggingPath, root / "svc");
        EXPECT_EQ(qdrm::lib::Settings::m_crashReportFolder, root / "svc/crash-reports" / kVersion);
        EXPECT_EQ(TempFolder::Read(report), "report") << "start " << start;
        const auto cleaned = log.Matching("Cleaned up old crash reports in " + (root / "svc/crash-reports").string());
        EXPECT_EQ(cleaned.size(), start == 0 ? 1u : 0u) << "start " << start;
    }
    EXPECT_FALSE(fs::exists(root / "svc/crash-reports/3.0.0"));
    EXPECT_FALSE(qdrm::service::Service::m_isBundled);

    using qdrm::lib::version::ApplicationVersion;
    // The parts come from the one version text: 3.24.0-beta+110 gives major 3, minor 24, branch
    // "beta" and, from behind the plus sign, build 110.
    EXPECT_EQ(ApplicationVersion::m_semanticVersion, kVersion);
    EXPECT_EQ(ApplicationVersion::m_branch, "beta");
    EXPECT_EQ(ApplicationVersion::m_version.m_major, 3);
    EXPECT_EQ(ApplicationVersion::m_version.m_minor, 24);
    EXPECT_EQ(ApplicationVersion::m_version.m_build, 110);
}

TEST(ConfigurePaths, AFailureLeavesTheFoldersAlone) {
    using qdrm::lib::Settings;
    // All three members get a marker first, because a failure must change none of them: a
    // half-applied result would mix old and new folders. The markers stay set after this test.
    Settings::m_settingsPath = Settings::m_loggingPath = Settings::m_crashReportFolder = "before";
    TempFolder root;
    root.Write("plain", "");
    fs::path failed;
    error_code ec;
    EXPECT_FALSE(qdrm::common::ConfigurePaths({root / "plain/bin/QuendariumApiService", {}, {}, root / "tmp"}, failed, ec));
    EXPECT_EQ(failed, root / "plain/bin");
    EXPECT_EQ(ec, Errno(ENOTDIR));
    EXPECT_EQ(Settings::m_settingsPath, "before");
    EXPECT_EQ(Settings::m_loggingPath, "before");
    EXPECT_EQ(Settings::m_crashReportFolder, "before");
}

TEST(ConfigurePaths, TheManualLiesOnAnHttpsHost) {
    const std::string address = qdrm::common::GetDocumentationFilename();
    // Only the scheme and the path on the server are fixed here; the host between them may change
    // without breaking the test.
    EXPECT_TRUE(address.starts_with("https://"));
    EXPECT_TRUE(address.ends_with("/documentation/en/Quendarium-Hub-API-User-Manual.pdf"));
}

}  // namespace
