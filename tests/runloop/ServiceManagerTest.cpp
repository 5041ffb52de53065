/*
 * Checks how service notifications find their socket and which error each bad address gives. The
 * listener plays systemd's side: it binds an address, and a message sent there is read back. One
 * test goes through the NOTIFY_SOCKET variable and the manager, the other passes the address
 * straight to the sending function.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "NotifyListener.h"
#include "TempFolder.h"
#include "qdrmplatform/service/ServiceManager.h"

namespace {

using qdrm::platform::SendServiceNotification;
using qdrm::platform::SystemdServiceManager;

using Listener = qdrm::test::NotifyListener;

// The environment belongs to the whole process, so the variable is put back after the test; an
// empty saved value stands for unset.
class NotifySocketVariable : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("NOTIFY_SOCKET")) m_saved = value;
    }
    void TearDown() override {
        if (m_saved.empty())
            ::unsetenv("NOTIFY_SOCKET");
        else
            ::setenv("NOTIFY_SOCKET", m_saved.c_str(), 1);
    }
    std::string m_saved;
};

TEST_F(NotifySocketVariable, CheckInTellsWhetherSystemdStartedTheProcess) {
    SystemdServiceManager manager;
    boost::system::error_code ec;
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(manager.CheckIn(ec));
    // Without the variable, CheckIn returns false but leaves the error clear, which sets "not
    // started by systemd" apart from the failures below.
    EXPECT_FALSE(ec);
    EXPECT_FALSE(manager.Notify("READY=1", ec));

    ::setenv("NOTIFY_SOCKET", "not-an-address", 1);
    EXPECT_FALSE(manager.CheckIn(ec));
    EXPECT_EQ(ec.value(), EINVAL);

    // An address that nothing listens on: READY=1 could never be sent.
    qdrm::test::TempFolder folder;
    const std::string path = (folder / "notify").string();
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    EXPECT_FALSE(manager.CheckIn(ec));
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_FALSE(manager.Notify("READY=1", ec));
    // A leading @ names an abstract socket, which has no file, so a missing listener gives
    // ECONNREFUSED rather than ENOENT. The process id keeps parallel runs apart.
    const std::string abstract = "@qdrm-notify-nobody-" + std::to_string(::getpid());
    ::setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
    EXPECT_FALSE(manager.CheckIn(ec));
    EXPECT_EQ(ec.value(), ECONNREFUSED);

    // The same path that failed above with ENOENT now has a listener, so only its presence changes
    // the result.
    Listener systemd(path);
    ASSERT_TRUE(systemd.Bound());
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ASSERT_TRUE(manager.CheckIn(ec));
    EXPECT_TRUE(manager.Notify("READY=1", ec)) << ec.message();
    EXPECT_EQ(systemd.Receive(), "READY=1");
}

TEST(ServiceNotification, ReachesAbstractSocketsAndReportsAMissingListener) {
    const std::string address = "@qdrm-notify-test-" + std::to_string(::getpid());
    Listener systemd(address);
    ASSERT_TRUE(systemd.Bound());
    boost::system::error_code ec;
    EXPECT_TRUE(SendServiceNotification(address, "STOPPING=1", ec)) << ec.message();
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");

    qdrm::test::TempFolder folder;
    EXPECT_FALSE(SendServiceNotification((folder / "nobody").string(), "READY=1", ec));
    EXPECT_EQ(ec.value(), ENOENT);
    // The 201 characters exceed what a Unix socket address can hold, 108 bytes on Linux.
    EXPECT_FALSE(SendServiceNotification("/" + std::string(200, 'x'), "READY=1", ec));
    EXPECT_EQ(ec.value(), ENAMETOOLONG);
}

}  // namespace
