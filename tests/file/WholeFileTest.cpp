/*
 * Checks reading and writing files as a whole: texts, integers in a given base and floating-point
 * numbers. A write goes to a temporary file in the same folder, named after the target and the
 * writer's process, which is then renamed over the target. Most write tests check the consequences
 * of that: readers see the old content or the new, a failed write leaves nothing behind, and
 * leftovers of ended processes are cleared away. The fixture's Others lists what a write left
 * beside its target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gsl/narrow>
#include <thread>
#include <unistd.h>

#include "Errno.h"
#include "TempFolder.h"
#include "qdrmlib/WholeFile.h"

namespace {

namespace fs = std::filesystem;
using boost::system::error_code;
using qdrm::test::Errno;
using qdrm::lib::ReadFile;
using qdrm::lib::WriteFile;
using qdrm::test::TempFolder;

// Each test has its own folder, so what Others finds was put there by that test.
class WholeFile : public ::testing::Test {
protected:
    // Entries of the folder other than `keep`: leftovers of a write.
    std::vector<std::string> Others(const std::string& keep) const {
        // A folder is listed in no particular order, so a caller expecting several names has to
        // sort them or only count them.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder.Path()))
            if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
        return names;
    }

    TempFolder m_folder;
};

TEST_F(WholeFile, ReadingATextReportsWhyItFailed) {
    // Starting from a text that is not empty shows that a failed read clears it instead of leaving
    // old content for the caller to take as the file's.
    std::string text = "stale";
    error_code ec;
    EXPECT_FALSE(ReadFile(text, m_folder / "missing", ec));
    EXPECT_EQ(ec, Errno(ENOENT));
    EXPECT_EQ(text, "");

    // An empty file always gives the same code, whatever an earlier call left in errno.
    m_folder.Write("empty", "");
    text = "stale";
    errno = EACCES;
    EXPECT_FALSE(ReadFile(text, m_folder / "empty", ec));
    EXPECT_EQ(ec, Errno(ENODATA));
    EXPECT_EQ(text, "");

    // A folder is no file, but nothing failed either.
    text = "stale";
    // ec still holds ENODATA from the read above, so ReadFile has to clear it itself. A caller
    // that looks only at ec would take the folder for a successful read.
    EXPECT_FALSE(ReadFile(text, m_folder.Path(), ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(text, "");

    EXPECT_FALSE(ReadFile(text, m_folder.Write("plain", "x") / "below", ec));
    EXPECT_EQ(ec, Errno(ENOTDIR));
}

TEST_F(WholeFile, ReadsToTheEndOfFilesThatReportNoSize) {
    // Kernel files report a size of 0 however much they hold.
    const fs::path kernelFile = "/proc/filesystems";
    struct stat status {};
    ASSERT_EQ(::stat(kernelFile.c_str(), &status), 0);
    // A condition of the test rather than a result: if the system did report a size, reading by
    // that size would work too and nothing would be shown.
    ASSERT_EQ(status.st_size, 0);
    const std::string expected = TempFolder::Read(kernelFile);
    // Enough content that a read which stopped after a small first piece would be noticed.
    ASSERT_GT(expected.size(), 64u);

    std::string text;
    error_code ec;
    ASSERT_TRUE(ReadFile(text, kernelFile, ec)) << ec.message();
    EXPECT_EQ(text, expected);
}

TEST_F(WholeFile, ReadsEveryByteIntoTextsThatGrow) {
    std::string content(100'000, 'x');
    // The NUL would end the content after 5 bytes if it were handled as a C string, and the
    // different last byte shows that the end arrived as well.
    content[5] = '\0';
    content.back() = 'y';
    const fs::path path = m_folder.Write("big", content);
    error_code ec;
    // Its 24 characters are far fewer than the 100,000 bytes read, so the text has to grow beyond
    // its built-in size.
    qdrm::FixedString<24> small;
    ASSERT_TRUE(ReadFile(small, path, ec));
    EXPECT_EQ(small.view(), content);
    std::string whole;
    ASSERT_TRUE(ReadFile(whole, path, ec));
    EXPECT_EQ(whole, content);
}

TEST_F(WholeFile, ReadsNumbers) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view content;
        std::int32_t expected;
    };
    // All of these are read with base 10, yet the prefix "0x" switches to base 16: 1 * 16 + 15 =
    // 31. Blanks around the number are skipped and reading stops at the first character that does
    // not belong to it. The sv suffix keeps the NUL in "42\0junk", which a plain C string would
    // lose together with what follows.
    const Case cases[] = {
        {"0x1F\n"sv, 31},
        {" \t42 \t\n"sv, 42},
        {"0X1F"sv, 0},  // upper-case X is no prefix, and base 10 stops at it
        {"abc"sv, 0},
        {"-17\r\n"sv, -17},
        {"42\0junk"sv, 42},
        {"2147483647"sv, INT32_MAX},
    };
    for (const Case& c : cases) {
        const fs::path path = m_folder.Write("number", c.content);
        // No case expects 7, so a value that was left untouched would be noticed.
        std::int32_t value = 7;
        error_code ec;
        // Succeeds for "abc" too: a file without any digits gives 0 and no error, so 0 does not
        // prove that a number was there.
        EXPECT_TRUE(ReadFile(value, path, 10, ec)) << c.content;
        EXPECT_EQ(value, c.expected) << c.content;
    }
}

TEST_F(WholeFile, NumbersThatDoNotFitThrowOrFail) {
    error_code ec;
    std::int32_t signed32 = 0;
    // 4294967296 is 2^32, which would become 0 if it were simply cut to 32 bits. In the same way
    // 70000 would become 4464 and -40000 would become 25536 in 16 bits.
    EXPECT_THROW(ReadFile(signed32, m_folder.Write("a", "4294967296"), 10, ec), gsl::narrowing_error);
    std::uint16_t unsigned16 = 0;
    EXPECT_THROW(ReadFile(unsigned16, m_folder.Write("b", "70000"), 10, ec), gsl::narrowing_error);
    std::int16_t signed16 = 0;
    EXPECT_THROW(ReadFile(signed16, m_folder.Write("c", "-40000"), 10, ec), gsl::narrowing_error);

    std::uint8_t byte = 9;
    // A byte follows other rules than the wider types: a number above 255 makes the call return
    // false with ERANGE instead of throwing, and the old value stays.
    EXPECT_FALSE(ReadFile(byte, m_folder.Write("d", "300"), 10, ec));
    EXPECT_EQ(byte, 9);
    EXPECT_EQ(ec, Errno(ERANGE));
    EXPECT_TRUE(ReadFile(byte, m_folder.Write("e", "0xff"), 10, ec));
    EXPECT_EQ(byte, 255);
}

// After a failed read the wider integers are 0, while a byte keeps what it held. A caller can
// therefore set a default in a byte beforehand, but not in the other types.
TEST_F(WholeFile, AnUnreadableNumberFileClearsAllButBytes) {
    error_code ec;
    std::uint32_t number = 5;
    EXPECT_FALSE(ReadFile(number, m_folder / "missing", 10, ec));
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(ec, Errno(ENOENT));
    std::uint8_t byte = 5;
    EXPECT_FALSE(ReadFile(byte, m_folder.Write("empty", ""), 10, ec));
    EXPECT_EQ(byte, 5);
    EXPECT_EQ(ec, Errno(ENODATA));
}

TEST_F(WholeFile, ReadsFloatingPointAtSinglePrecision) {
    error_code ec;
    double value = 0;
    ASSERT_TRUE(ReadFile(value, m_folder.Write("d", "0.1\n"), ec));
    // The number passes through a float even when the result is a double. 0.1 has no exact binary
    // form, so the nearest float differs from the nearest double and the two expectations tell
    // them apart; 2.5 is exact in both.
    EXPECT_EQ(value, static_cast<double>(0.1f));
    EXPECT_NE(value, 0.1);
    float narrow = 0;
    ASSERT_TRUE(ReadFile(narrow, m_folder.Write("f", "2.5"), ec));
    EXPECT_EQ(narrow, 2.5f);
}

TEST_F(WholeFile, WritesTextsAndNumbers) {
    error_code ec;
    const fs::path number = m_folder / "count";
    ASSERT_TRUE(WriteFile(std::uint64_t{42}, number, ec)) << ec.message();
    // Numbers are written with a line end, whereas texts are written byte for byte with nothing
    // added, as the four bytes further down show.
    EXPECT_EQ(TempFolder::Read(number), "42\n");
    ASSERT_TRUE(WriteFile(std::uint64_t{UINT64_MAX}, number, ec));
    EXPECT_EQ(TempFolder::Read(number), "18446744073709551615\n");

    const fs::path empty = m_folder / "empty";
    // Writing nothing still creates the file, but ReadFile would report ENODATA for it.
    ASSERT_TRUE(WriteFile(std::string_view(), empty, ec));
    EXPECT_TRUE(fs::is_regular_file(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);

    const std::string bytes("a\0b\xff", 4);
    ASSERT_TRUE(WriteFile(bytes, m_folder / "bytes", ec));
    EXPECT_EQ(TempFolder::Read(m_folder / "bytes"), bytes);
    EXPECT_EQ(Others("count").size(), 2u);  // "empty" and "bytes", no temporary files
}

TEST_F(WholeFile, FailedWritesAreReportedForTextsAndNumbers) {
    const fs::path belowAFile = m_folder.Write("plain", "x") / "file";
    error_code ec;
    EXPECT_FALSE(WriteFile("text", belowAFile, ec));
    EXPECT_EQ(ec, Errno(ENOTDIR));
    // Cleared so that the second call has to report the error itself and cannot pass on the code
    // from the first.
    ec.clear();
    EXPECT_FALSE(WriteFile(std::uint64_t{1}, belowAFile, ec));
    EXPECT_EQ(ec, Errno(ENOTDIR));

    // A folder in the way: the rename fails and the temporary file is removed again.
    fs::create_directories(m_folder / "folder" / "inside");
    // A regular file cannot be renamed over a folder, so this write fails only at its last step,
    // when the temporary file already exists.
    EXPECT_FALSE(WriteFile("text", m_folder / "folder", ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(Others("plain"), std::vector<std::string>{"folder"});
}

TEST_F(WholeFile, ReplacesTheFileInsteadOfRewritingIt) {
    const fs::path path = m_folder.Write("settings.cfg", "old content");
    ::chmod(path.c_str(), 0640);
    // Someone reading the old file keeps seeing all of it.
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor stays tied to the file that was opened, not to its name. After the rename the
    // name belongs to a new file, while the old one lives on until it is closed.
    ASSERT_GE(reader, 0);

    error_code ec;
    ASSERT_TRUE(WriteFile("new", path, ec));
    char buffer[32] = {};
    // "old content" has 11 bytes. Had the file been rewritten in place, this would read "new"
    // instead.
    EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 11);
    EXPECT_STREQ(buffer, "old content");
    ::close(reader);

    EXPECT_EQ(TempFolder::Read(path), "new");
    // The new file takes over the permissions of the one it replaces, so a restricted file does
    // not become more widely readable by being saved.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_TRUE(Others("settings.cfg").empty());
}

// A writer killed between writing its temporary file and renaming it leaves the file
// behind; the next writer of the same file removes it.
TEST_F(WholeFile, TemporaryFilesOfEndedWritersAreRemoved) {
    // Gives the test the number of a process that has surely ended. The child leaves through _exit
    // so that it runs no destructors or exit handlers copied from the parent, and waitpid collects
    // it, because until then its number would still count as in use.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended);
    const std::string self = std::to_string(::getpid());
    // The shape of a leftover is a dot, the target's name, a dot, the writer's process number, a
    // hyphen, another number and ".tmp". Only names that fit it completely and whose process has
    // ended may be removed.
    const std::vector<std::string> stale{".hub.dat." + dead + "-0.tmp", ".hub.dat." + dead + "-17.tmp"};
    std::vector<std::string> kept{
        ".hub.dat." + self + "-4000000.tmp",   // another thread of this process, writing now
        ".hub.dat.1-3.tmp",                   // a writer that still runs
        ".other.dat." + dead + "-0.tmp",      // another file's
        ".hub.dat." + dead + "-0.tmp.keep",   // not ours at all
        ".hub.dat.x" + dead + "-0.tmp",
        "hub.dat." + dead + "-0.tmp",
    };
    for (const auto& name : stale) m_folder.Write(name, "half written");
    for (const auto& name : kept) m_folder.Write(name, "someone's");

    error_code ec;
    ASSERT_TRUE(WriteFile("whole", m_folder / "hub.dat", ec)) << ec.message();
    // Both lists are sorted before they are compared, since the folder is listed in any order.
    auto left = Others("hub.dat");
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(TempFolder::Read(m_folder / "hub.dat"), "whole");
}

// An object of static storage made before the process's first write is destroyed at exit
// after everything the first write made; the settings store writes its last change then.
struct WritesAtExit {
    // Runs while the process is exiting and does the real checking: eight writes, each read back.
    // It ends the process at once with _exit, so the exit code, 0 or 3, is what carries the result
    // to the test.
    ~WritesAtExit() {
        bool written = true;
        for (int i = 0; i < 8; ++i) {
            const fs::path path = folder.Path() / ("late-" + std::to_string(i) + ".dat");
            error_code ec;
            std::string back;
            written = written && WriteFile("last change", path, ec) && ReadFile(back, path, ec) && back == "last change";
        }
        // Removed by hand because _exit ends the process before the destructor of the folder
        // member would run.
        std::error_code ignored;
        fs::remove_all(folder.Path(), ignored);
        ::_exit(written ? 0 : 3);
    }
    TempFolder folder;
};

TEST(WholeFileAtExit, WritesFromObjectsDestroyedAtExit) {
    // In this style the test program is started anew for the death test instead of only being
    // forked. The child therefore holds nothing made by writes of earlier tests, and the object
    // below really is constructed before the process's first write.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static WritesAtExit late;
            for (int i = 0; i < 32; ++i) {
                // These writes come after the static object is constructed, so anything they set
                // up in static storage is destroyed before it. Exit code 4 tells a failure here
                // from the 3 of a write made at exit.
                error_code ec;
                if (!WriteFile("early", late.folder.Path() / ("early-" + std::to_string(i) + ".dat"), ec)) ::_exit(4);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WholeFile, ConcurrentReadersNeverSeeAPartialFile) {
    // The two contents differ in both length and letter, so a cut-off file or a mixture of the two
    // equals neither.
    const std::string first(256 * 1024, 'a');
    const std::string second(128 * 1024, 'b');
    const fs::path path = m_folder / "snapshot.dat";
    error_code ec;
    // This assertion comes before the thread starts. A fatal one after that would return with the
    // thread still joinable, and its destructor would end the whole program; hence only EXPECT is
    // used further down.
    ASSERT_TRUE(WriteFile(first, path, ec));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::string text;
            error_code readError;
            // A failed read counts as well, so the file may not be missing even for a moment
            // between two writes.
            if (!ReadFile(text, path, readError) || (text != first && text != second)) ++torn;
        }
    });
    for (int i = 0; i < 200; ++i) {
        error_code writeError;
        // Round 0 writes the second text over the first, and from there they alternate, so every
        // write changes the content.
        EXPECT_TRUE(WriteFile(i % 2 ? first : second, path, writeError)) << writeError.message();
    }
    // Has to come before join, since the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
