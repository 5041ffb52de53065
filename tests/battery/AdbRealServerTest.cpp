// The adb client against Debian's real adb server, started on a port the test holds, with no phone
// attached: what such a server answers is what the battery monitor meets on most machines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "TempFolder.h"
#include "qdrmapi/battery/AdbInterface.h"

namespace qdrm::test {
namespace {

using api::AdbInterface;
using namespace std::chrono_literals;

constexpr const char* kAdb = "/usr/bin/adb";

class RealAdbServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kAdb, X_OK) != 0) GTEST_SKIP() << "adb is not installed (scripts/install-deps)";
        m_port = std::to_string(m_held.Port());
        // Its keys go to a home of its own.
        m_environment = {"HOME=" + m_home.Path().string(), "PATH=/usr/bin:/bin"};
        ChildProcess start({kAdb, "-P", m_port, "start-server"}, &m_environment);
        ASSERT_NE(start.Wait(30s), -1) << start.Output();
        api::AdbServer server;
        server.m_port = static_cast<std::uint16_t>(std::stoi(m_port));
        AdbInterface::SetServer(server);
    }
    void TearDown() override {
        AdbInterface::SetServer({});
        if (m_port.empty()) return;
        ChildProcess stop({kAdb, "-P", m_port, "kill-server"}, &m_environment);
        stop.Wait(20s);
    }
    TempFolder m_home;
    // The server's port, held for the test: adb binds it beside the hold.
    const HeldPort m_held;
    std::string m_port;
    std::vector<std::string> m_environment;
};

TEST_F(RealAdbServer, ListsNoDeviceAndKnowsNoSuchDevice) {
    std::string reply = "old";
    ASSERT_TRUE(AdbInterface::Request(reply, "host:devices")) << reply;
    EXPECT_EQ(reply, "");
    EXPECT_FALSE(AdbInterface::GetState(reply, "QDRMNOPHONE"));
    EXPECT_EQ(reply, "ADB command failed: device 'QDRMNOPHONE' not found");
    EXPECT_FALSE(AdbInterface::ShellCommand(reply, "QDRMNOPHONE", "dumpsys battery"));
    EXPECT_EQ(reply, "ADB command failed: device 'QDRMNOPHONE' not found");
    EXPECT_FALSE(AdbInterface::Reboot(reply, "QDRMNOPHONE"));
    EXPECT_TRUE(reply.starts_with("ADB command failed: ")) << reply;
}

}  // namespace
}  // namespace qdrm::test
