// The real service against a rack of simulated hubs: it finds them by itself, saves
// their snapshots, marks an unplugged one missing, takes the same hub back when it
// returns, and shows a hub whose port closed under its node as unresponsive.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FreePort.h"
#include "ServiceFolder.h"

namespace qdrm::test {
namespace {

using namespace std::chrono_literals;

class SimulatedRackService : public ServiceFolder {
protected:
    void SetUp() override {
        ServiceFolder::SetUp();
        // Discovery's own lines, to see which hub object came back.
        m_folder.Write(ConfigFile(), "api.core.discovery\n");
        m_rack = std::make_unique<ChildProcess>(std::vector<std::string>{
            QDRM_RACK_PATH, "--hubs=3", "--ports=16", "--fixture=" + Fixture().string(), "--control=" + Control().string()});
        ASSERT_TRUE(m_rack->WaitForOutput("ready\n", 20s)) << m_rack->Output();
        std::istringstream lines(m_rack->Output());
        for (std::string port, serial; lines >> port && port != "ready" && lines >> serial;) m_ports.push_back(port);
        ASSERT_EQ(m_ports.size(), 3u) << m_rack->Output();

        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + Fixture().string());
        const std::uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        m_service = std::make_unique<ChildProcess>(
            Command({"--port=" + std::to_string(port), "--telnet-port=off"}), &environment);
        ASSERT_TRUE(WaitForLog("QuendariumApiService running\n")) << m_service->Output();
    }
    void TearDown() override {
        if (m_service) {
            ::kill(m_service->Pid(), SIGTERM);
            EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
        }
        if (m_rack) ::kill(m_rack->Pid(), SIGTERM);
    }

    std::filesystem::path Fixture() const { return m_folder.Path() / "rack.json"; }
    std::filesystem::path Control() const { return m_folder.Path() / "rack.fifo"; }

    // Sends a control line and returns the rack's answer.
    std::string Tell(const std::string& line) {
        const std::size_t before = m_rack->Output().size();
        const int fifo = ::open(Control().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo, 0);
        const std::string text = line + "\n";
        EXPECT_EQ(::write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fifo);
        EXPECT_TRUE(Eventually([&] { return m_rack->Output().find('\n', before) != std::string::npos; }));
        const std::string& out = m_rack->Output();
        return out.substr(before, out.find('\n', before) - before);
    }
    bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            // A pause that reads the rack's answers meanwhile.
            m_rack->WaitForOutput("\x01", 10ms);
        }
        return true;
    }
    std::string Log() const { return TempFolder::Read(LogFile()); }
    // Waits until the log holds `text` after `from`.
    bool LogShows(const std::string& text, std::size_t from = 0) {
        return Eventually([&] {
            const std::string log = Log();
            return log.size() > from && log.find(text, from) != std::string::npos;
        });
    }
    static std::size_t Count(const std::string& log, const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    // The line of the hub in the list of auto-discovered hubs.
    std::string Listed(const char* serial, const std::string& port, const std::string& state = {}) const {
        return std::string("(") + serial + ") on " + port + state;
    }

    std::unique_ptr<ChildProcess> m_rack;
    std::unique_ptr<ChildProcess> m_service;
    std::vector<std::string> m_ports;
};

TEST_F(SimulatedRackService, FindsTheRackKeepsItsHubsThroughUnplugAndReturnAndShowsADeadOne) {
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string serial = "SIM0000" + std::to_string(i + 1);
        ASSERT_TRUE(LogShows(Listed(serial.c_str(), m_ports[i], "\n"))) << Log();
        EXPECT_TRUE(std::filesystem::exists(Bin() / "cache" / ("hub-" + serial + ".dat"))) << serial;
    }

    std::size_t from = Log().size();
    EXPECT_EQ(Tell("unplug 2").substr(0, 2), "ok");
    ASSERT_TRUE(LogShows(Listed("SIM00002", m_ports[1], " (MISSING)"), from)) << Log().substr(from);

    from = Log().size();
    const std::string answer = Tell("plug 2");
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    const std::string newPort = answer.substr(3);
    ASSERT_TRUE(LogShows("Marked hub SIM00002 as reconnected", from)) << Log().substr(from);
    ASSERT_TRUE(LogShows(Listed("SIM00002", newPort, "\n"), from)) << Log().substr(from);
    // Three hubs were opened, and none again.
    EXPECT_EQ(Count(Log(), "CoreDiscovery::DeviceDiscovery() opening"), 3u);

    // The third hub's port closes while its node stays in the tree.
    from = Log().size();
    EXPECT_EQ(Tell("close 3"), "ok");
    ASSERT_TRUE(LogShows(Listed("SIM00003", m_ports[2], " (UNRESPONSIVE : "), from)) << Log().substr(from);
    ASSERT_TRUE(LogShows("Auto discovered unresponsive devices:", from));
}

}  // namespace
}  // namespace qdrm::test
