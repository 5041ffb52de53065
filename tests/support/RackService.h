#pragma once
// The real API service on a port the system picks, reading its USB tree from a rack of simulated
// hubs (quendarium-rack) that the test can unplug, close and question.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ServiceFolder.h"

namespace qdrm::test {

using namespace std::chrono_literals;

class RackService : public ServiceFolder {
protected:
    void SetUp() override {
        ServiceFolder::SetUp();
        m_folder.Write(ConfigFile(), m_logSections);
        std::vector<std::string> rack{QDRM_RACK_PATH, "--hubs=" + std::to_string(m_hubs),
                                      "--ports=" + std::to_string(m_portsPerHub), "--fixture=" + Fixture().string(),
                                      "--control=" + Control().string(), "--serial=" + m_firstSerial};
        if (!m_models.empty()) rack.push_back("--model=" + m_models);
        rack.insert(rack.end(), m_rackArgs.begin(), m_rackArgs.end());
        m_rack = std::make_unique<ChildProcess>(rack);
        ASSERT_TRUE(m_rack->WaitForOutput("ready\n", 20s)) << m_rack->Output();
        std::istringstream lines(m_rack->Output());
        for (std::string port, serial; lines >> port && port != "ready" && lines >> serial;) m_ports.push_back(port);
        ASSERT_EQ(m_ports.size(), m_hubs) << m_rack->Output();
        for (const std::string& line : m_rackLinesFirst) ASSERT_EQ(Tell(line).substr(0, 2), "ok") << line;

        if (!m_settings.empty()) m_folder.Write(Bin() / "QuendariumApiService.cfg", m_settings);
        StartService();
    }
    // Starts the service on a port the system picks; m_port is the one it logs.
    void StartService() {
        std::vector<std::string> environment;
        // The test's own entries replace those of the same name.
        const auto replaced = [this](std::string_view entry) {
            const std::string_view name = entry.substr(0, entry.find('=') + 1);
            for (const std::string& own : m_environment)
                if (own.starts_with(name)) return true;
            return false;
        };
        for (char** entry = environ; *entry; ++entry)
            if (!replaced(*entry)) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + Fixture().string());
        environment.insert(environment.end(), m_environment.begin(), m_environment.end());
        // The system picks the port, so that no other test's service can have it.
        m_service = std::make_unique<ChildProcess>(Command({"--port=0", "--telnet-port=" + m_telnetPort}), &environment);
        ASSERT_TRUE(StartLogged(*m_service, "QuendariumApiService running\n"));
        m_port = LoggedPort();
        ASSERT_NE(m_port, 0) << Log();
    }
    void TearDown() override {
        if (m_service) {
            m_service->Signal(SIGTERM);
            EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
        }
        if (m_rack) m_rack->Signal(SIGTERM);
    }
    // Stops the service and starts it again over the same folder (settings, certificate,
    // organisations): what it remembers of its clients is gone. Its port changes.
    void RestartService() {
        m_service->Signal(SIGTERM);
        ASSERT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
        m_service.reset();
        // The waits for its start read the log from the new start only.
        std::filesystem::rename(LogFile(), LogFile().string() + ".before-restart");
        ASSERT_NO_FATAL_FAILURE(StartService());
    }

    std::filesystem::path Fixture() const { return m_folder.Path() / "rack.json"; }
    std::filesystem::path Control() const { return m_folder.Path() / "rack.fifo"; }

    // Sends a control line and returns the rack's answer.
    std::string Tell(const std::string& line) {
        const std::size_t before = m_rack->Output().size();
        WriteControl(line + "\n");
        EXPECT_TRUE(Eventually([&] { return m_rack->Output().find('\n', before) != std::string::npos; }));
        const std::string& out = m_rack->Output();
        return out.substr(before, out.find('\n', before) - before);
    }
    // The same for an answer of several lines: a line for no hub marks its end.
    std::string TellAll(const std::string& line) {
        static const std::string end = "error: no hub end-of-answer\n";
        const std::size_t before = m_rack->Output().size();
        WriteControl(line + "\nx end-of-answer\n");
        EXPECT_TRUE(Eventually([&] { return m_rack->Output().find(end, before) != std::string::npos; }));
        const std::string& out = m_rack->Output();
        const std::size_t found = out.find(end, before);
        return found == std::string::npos ? std::string() : out.substr(before, found - before);
    }
    void WriteControl(const std::string& text) {
        const int fifo = ::open(Control().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifo, 0);
        EXPECT_EQ(::write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fifo);
    }
    // The pause between looks doubles from 10 ms to 80 ms: a look may start curl or read
    // the whole log, and a wait of seconds then takes a dozen looks a second, not a hundred.
    bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        std::chrono::milliseconds pause = 10ms;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > until) return false;
            // A pause that reads the rack's answers meanwhile; the last look comes at the deadline.
            m_rack->ReadAwhile(std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
            pause = std::min(pause * 2, 80ms);
        }
        return true;
    }
    std::string Log() const { return TempFolder::Read(LogFile()); }
    // Waits until the log holds `text` after `from`.
    bool LogShows(const std::string& text, std::size_t from = 0,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return Eventually([&] {
            const std::string log = Log();
            return log.size() > from && log.find(text, from) != std::string::npos;
        }, limit);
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

    // Discovery's own lines, to see which hub object came back.
    std::string m_logSections = "api.core.discovery\n";
    std::size_t m_hubs = 3;
    std::size_t m_portsPerHub = 16;  // 0: each model's own count
    std::string m_models;            // the rack's --model (models in turn); its default when empty
    std::string m_firstSerial = "SIM00001";  // the others count up from it
    // Control lines the rack is told before the service starts (a hub's faults from the start).
    std::vector<std::string> m_rackLinesFirst;
    // More options of the rack's (as "--reboot-absence=0").
    std::vector<std::string> m_rackArgs;
    // The service's settings file, when not empty, and more of its environment.
    std::string m_settings;
    std::vector<std::string> m_environment;
    // The status console's port: a number or "off".
    std::string m_telnetPort = "off";
    std::uint16_t m_port = 0;
    std::unique_ptr<ChildProcess> m_rack;
    std::unique_ptr<ChildProcess> m_service;
    std::vector<std::string> m_ports;
};

}  // namespace qdrm::test
