/*
 * Checks how a crash report sent by another host is written to disk and which file names are
 * accepted for it. One test calls the name check directly. The others go through Store and then
 * compare the returned error code, the files on disk and the captured log lines. The report folder
 * setting and the log capture are shared by the whole process, so SetUp points the first into the
 * test's own folder and empties the second before each test.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "CapturingAppender.h"
#include "Errno.h"
#include "TempFolder.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/SafeFileName.h"
#include "qdrmlib/Settings.h"

namespace {

namespace fs = std::filesystem;
using namespace qdrm::lib;
using namespace qdrm::test;

class CrashReportStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is set here, no folder is made, so the first successful store has to
        // create the whole chain down to the source's own folder.
        Settings::m_crashReportFolder = m_folder / "logs/crash-reports/3.24.0-beta+110";
        CapturingAppender::Instance().Clear();
    }
    static bool Store(const fs::path& name, std::string_view source, std::string_view content,
                      boost::system::error_code& ec) {
        return CrashHandler::StoreCrashReportFromRemote(name, source, content, ec);
    }
    // Every entry below the test's folder, links not followed.
    std::size_t Entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::recursive_directory_iterator(m_folder.Path()), fs::recursive_directory_iterator()));
    }

    TempFolder m_folder;
};

TEST(SafeFileName, OnlyPlainNamesOfThisFolder) {
    for (const char* name : {"report.log", "a", "0000001f-QuendariumApiService-crash.log", "A_b-c.1", "x."})
        EXPECT_TRUE(IsSafeFileName(name)) << name;
    for (const char* name : {"", ".", "..", ".hidden", "a/b", "../x", "/abs", "a b", "x..y", "tab\t", "new\nline",
                             "back\\slash", "caf\xc3\xa9", "colon:"})
        EXPECT_FALSE(IsSafeFileName(name)) << name;
    // The explicit length is needed: 3 + 1 + 4 = 8 bytes. Built from the bare literal, the view
    // would end at the NUL and hold just "nul", which is a plain name.
    EXPECT_FALSE(IsSafeFileName(std::string_view("nul\0byte", 8)));
}

TEST_F(CrashReportStoreTest, AReportIsStoredInTheSourcesFolder) {
    boost::system::error_code ec;
    constexpr char raw[] = "report\n\xe2\x94\x8c binary \0 byte";
    // sizeof counts the NUL inside the text, and the minus 1 drops the terminator alone; a string
    // built from the pointer would stop at "binary ".
    const std::string content(raw, sizeof raw - 1);
    ASSERT_TRUE(Store("0000001f-recorder.log", "host-1", content, ec)) << ec.message();
    const fs::path stored = Settings::m_crashReportFolder / "host-1" / "0000001f-recorder.log";
    EXPECT_EQ(TempFolder::Read(stored), content);
    // Again under the same name: replaced.
    ASSERT_TRUE(Store("0000001f-recorder.log", "host-1", "second", ec)) << ec.message();
    EXPECT_EQ(TempFolder::Read(stored), "second");
}

TEST_F(CrashReportStoreTest, NamesThatAreNotPlainAreRefused) {
    // A name such as "../escaped.log" would land above the source's folder but still inside the
    // test's folder, so a recursive count before and after catches it. The absolute name lies
    // outside that count and gets its own check below.
    const std::size_t before = Entries();
    for (const char* name : {"../escaped.log", "/tmp/absolute.log", "sub/report.log", ".hidden", "..", ""}) {
        boost::system::error_code ec;
        EXPECT_FALSE(Store(name, "host", "x", ec)) << name;
        EXPECT_EQ(ec, Errno(EINVAL)) << name;
    }
    for (const char* source : {"..", "../..", "a/b", "/etc", ".x", ""}) {
        boost::system::error_code ec;
        EXPECT_FALSE(Store("report.log", source, "x", ec)) << source;
        EXPECT_EQ(ec, Errno(EINVAL)) << source;
    }
    EXPECT_EQ(Entries(), before) << "nothing was made anywhere";
    EXPECT_FALSE(fs::exists(fs::path("/tmp/absolute.log")));
    // The logged text joins source, error, name and content, so it picks out the one refusal of
    // "../escaped.log" among all those made above.
    const auto logged = CapturingAppender::Instance().Matching(
        "Could not save crash report from host : Invalid argument\n../escaped.log\nx");
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(CrashReportStoreTest, LinksAreNeverFollowed) {
    const fs::path outside = m_folder.Write("outside/target.txt", "precious");
    const fs::path source = Settings::m_crashReportFolder / "host";
    fs::create_directories(source);
    // The link sits exactly where the report must go. Storing has to replace the link itself;
    // writing through it would destroy the target's "precious".
    fs::create_symlink(outside, source / "report.log");
    boost::system::error_code ec;
    ASSERT_TRUE(Store("report.log", "host", "new report", ec)) << ec.message();
    EXPECT_EQ(TempFolder::Read(outside), "precious");
    EXPECT_FALSE(fs::is_symlink(source / "report.log"));
    EXPECT_EQ(TempFolder::Read(source / "report.log"), "new report");

    // A source folder that is a link to elsewhere.
    fs::create_symlink(outside.parent_path(), Settings::m_crashReportFolder / "linked");
    // "linked" passes as a plain name, so the refusal has to come from looking at the folder
    // itself. Unlike a linked file, a linked source folder is not replaced: the store fails.
    EXPECT_FALSE(Store("planted.log", "linked", "x", ec));
    EXPECT_EQ(ec, Errno(ELOOP));
    EXPECT_FALSE(fs::exists(outside.parent_path() / "planted.log"));
}

TEST_F(CrashReportStoreTest, TheSizeIsCapped) {
    boost::system::error_code ec;
    const std::string largest(CrashHandler::kMaxRemoteCrashReportSize, 'a');
    EXPECT_TRUE(Store("largest.log", "host", largest, ec)) << ec.message();
    EXPECT_EQ(fs::file_size(Settings::m_crashReportFolder / "host/largest.log"), largest.size());

    // The limit is inclusive: a report of exactly the maximum size was stored above, and a single
    // byte more is refused without leaving a file.
    const std::string tooLarge(CrashHandler::kMaxRemoteCrashReportSize + 1, 'b');
    EXPECT_FALSE(Store("too-large.log", "host", tooLarge, ec));
    EXPECT_EQ(ec, Errno(EFBIG));
    EXPECT_FALSE(fs::exists(Settings::m_crashReportFolder / "host/too-large.log"));
    const auto lines = CapturingAppender::Instance().Matching("Could not save crash report from host : File too large");
    ASSERT_EQ(lines.size(), 1u);
    // The bound covers the whole message, heading and name included, and the closing marker shows
    // that the content was cut.
    EXPECT_LT(lines[0].message.size(), 8192u) << "only the start of the content is logged";
    EXPECT_TRUE(lines[0].message.ends_with("\n[...]\n"));
}

}  // namespace
