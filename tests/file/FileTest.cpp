/*
 * Exercises a file that is opened once and then read, written and positioned through the same
 * object. Most operations come in two forms, one that reports through an error_code and one that
 * throws. The tests go from a file that was never opened, through appending and reading back, to
 * paths and positions the system refuses.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>

#include "Errno.h"
#include "TempFolder.h"
#include "qdrmlib/File.h"

namespace {

using boost::system::error_code;
using qdrm::test::Errno;
using qdrm::lib::File;
using qdrm::test::TempFolder;

TEST(File, EveryOperationOnAClosedFileFailsWithEinval) {
    File file("never-opened");
    char buffer[4];
    error_code ec;
    EXPECT_EQ(file.Read(buffer, sizeof buffer, ec), 0u);
    EXPECT_EQ(ec, Errno(EINVAL));
    ec.clear();
    EXPECT_EQ(file.Write(buffer, buffer + 4, ec), 0u);
    EXPECT_EQ(ec, Errno(EINVAL));
    ec.clear();
    EXPECT_FALSE(file.Seek(0, SEEK_SET, ec));
    EXPECT_EQ(ec, Errno(EINVAL));
    EXPECT_THROW(file.Write("x"), boost::system::system_error);
    // Unlike Write, the throwing form of Seek throws the error_code itself, so a caller has to
    // catch that type.
    EXPECT_THROW(file.Seek(0, SEEK_SET), error_code);
}

TEST(File, AppendsAndReadsBack) {
    TempFolder folder;
    const auto path = folder.Write("log", "first;");
    File file(path);
    error_code ec;
    ASSERT_TRUE(file.Open(ec)) << ec.message();
    EXPECT_EQ(file.Write("second"), 6u);
    // Writes always go to the end, wherever the position was.
    ASSERT_TRUE(file.Seek(0, SEEK_SET, ec));
    EXPECT_FALSE(ec);
    const char more[] = "third";
    EXPECT_EQ(file.Write(more, more + 5, ec), 5u);

    ASSERT_TRUE(file.Seek(0, SEEK_SET, ec));
    char buffer[64] = {};
    // 6 bytes of "first;", 6 of "second" and 5 of "third" make 17, in that order although the
    // position was moved to the start before the last write.
    EXPECT_EQ(file.Read(buffer, sizeof buffer, ec), 17u);
    EXPECT_STREQ(buffer, "first;secondthird");
    // At the end: nothing read, and no error.
    EXPECT_EQ(file.Read(buffer, sizeof buffer, ec), 0u);
    EXPECT_FALSE(ec);
    file.Close();
    EXPECT_EQ(TempFolder::Read(path), "first;secondthird");
}

TEST(File, OpeningCreatesTheFileOrReportsWhyNot) {
    TempFolder folder;
    File created(folder / "new.log");
    error_code ec;
    ASSERT_TRUE(created.Open(ec));
    EXPECT_TRUE(std::filesystem::exists(folder / "new.log"));

    // A plain file stands where a folder is needed, so the path cannot be created.
    File belowAFile(folder.Write("plain", "x") / "file.log");
    EXPECT_FALSE(belowAFile.Open(ec));
    EXPECT_EQ(ec, Errno(ENOTDIR));
    EXPECT_THROW(belowAFile.Open(), boost::system::system_error);

    File seeking(folder / "new.log");
    seeking.Open();
    // A position before the start of the file is refused by the system even though the file is
    // open.
    EXPECT_FALSE(seeking.Seek(-10, SEEK_SET, ec));
    EXPECT_EQ(ec, Errno(EINVAL));
}

}  // namespace
