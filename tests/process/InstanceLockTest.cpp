// One program per folder: the lock file names its holder, lets go with its holder, and a
// file that cannot be locked is an error rather than another instance.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "LoopbackSocket.h"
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

// Asked is only the process that holds the lock file and listens on the port, which here
// is this one; a holder the file does not name (0) is nobody to ask. The one asked gets
// its answer out before the asker closes.
TEST(InstanceLock, OnlyAKnownHolderThatListensOnThePortIsAsked) {
    TempFolder folder;
    const auto file = folder / "program.lock";
    pid_t holder = -1;
    boost::system::error_code ec;
    InstanceLock lock;
    ASSERT_TRUE(lock.Acquire(file, holder, ec)) << ec.message();
    std::uint16_t port = 0;
    const int listener = qdrm::test::ListenOnLoopback(0, port);
    ASSERT_GE(listener, 0);

    EXPECT_FALSE(InstanceLock::AskHolder(0, file, port, "go"));
    EXPECT_FALSE(InstanceLock::AskHolder(::getpid(), folder / "other.lock", port, "go"));
    pollfd queued{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&queued, 1, 0), 0) << "something connected to the port";

    // The holder takes its time to answer, as a busy one does: the request must still be
    // there when it runs, so the asker may not close before the answer.
    std::string heard;
    bool openUntilAnswered = false;
    std::thread holderSide([&] {
        const int asked = qdrm::test::AcceptWithin(listener, 10000);
        if (asked < 0) return;
        char text[8] = {};
        const ssize_t n = ::recv(asked, text, 2, MSG_WAITALL);
        heard.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        char peek = 0;
        openUntilAnswered = ::recv(asked, &peek, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
        ::send(asked, "ok", 2, MSG_NOSIGNAL);
        ::close(asked);
    });
    EXPECT_TRUE(InstanceLock::AskHolder(::getpid(), file, port, "go"));
    holderSide.join();
    EXPECT_EQ(heard, "go");
    EXPECT_TRUE(openUntilAnswered) << "the asker closed before the holder answered";
    ::close(listener);
}

}  // namespace
