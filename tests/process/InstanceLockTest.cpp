// One program per folder: the lock file names its holder, lets go with its holder, and a
// file that cannot be locked is an error rather than another instance.
#include <gtest/gtest.h>

#include <unistd.h>

#include "TempFolder.h"
#include "qdrmlib/InstanceLock.h"

namespace {

using qdrm::lib::InstanceLock;
using qdrm::test::TempFolder;

TEST(InstanceLock, OneHolderAtATimeNamedInTheFile) {
    TempFolder folder;
    const auto file = folder / "program.lock";
    pid_t holder = -1;
    boost::system::error_code ec;
    {
        InstanceLock first;
        ASSERT_TRUE(first.Acquire(file, holder, ec)) << ec.message();
        EXPECT_TRUE(first.Held());
        EXPECT_TRUE(first.Acquire(file, holder, ec)) << "taken again by its holder";
        EXPECT_EQ(TempFolder::Read(file), std::to_string(::getpid()) + "\n");

        // Another open of the file is another holder to the lock, as another process is.
        InstanceLock second;
        EXPECT_FALSE(second.Acquire(file, holder, ec));
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(holder, ::getpid());
        EXPECT_FALSE(second.Held());
    }
    InstanceLock third;
    EXPECT_TRUE(third.Acquire(file, holder, ec)) << "free once its holder is gone";
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnErrorNotAnotherInstance) {
    TempFolder folder;
    const auto plain = folder.Write("plain", "x");
    pid_t holder = -1;
    boost::system::error_code ec;
    InstanceLock lock;
    EXPECT_FALSE(lock.Acquire(plain / "program.lock", holder, ec));
    EXPECT_EQ(ec, boost::system::errc::not_a_directory) << ec.message();
    EXPECT_EQ(holder, 0);
}

}  // namespace
