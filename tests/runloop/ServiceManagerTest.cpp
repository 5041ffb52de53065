#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "TempFolder.h"
#include "qdrmplatform/service/ServiceManager.h"

namespace {

using qdrm::platform::SendServiceNotification;
using qdrm::platform::SystemdServiceManager;

// A datagram socket in the place of systemd's; "@name" binds an abstract one.
class Listener {
public:
    explicit Listener(const std::string& address) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, address.data(), address.size());
        if (address[0] == '@') a.sun_path[0] = '\0';
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())) == 0;
    }
    ~Listener() { ::close(m_fd); }
    bool Bound() const { return m_bound; }
    std::string Receive() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return {};
        char buffer[256];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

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
    EXPECT_FALSE(ec);
    EXPECT_FALSE(manager.Notify("READY=1", ec));

    ::setenv("NOTIFY_SOCKET", "not-an-address", 1);
    EXPECT_FALSE(manager.CheckIn(ec));
    EXPECT_EQ(ec.value(), EINVAL);

    qdrm::test::TempFolder folder;
    const std::string path = (folder / "notify").string();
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
    EXPECT_FALSE(SendServiceNotification("/" + std::string(200, 'x'), "READY=1", ec));
    EXPECT_EQ(ec.value(), ENAMETOOLONG);
}

}  // namespace
