// The settings file under the real service: a change qdrm_config_set takes reaches the
// file whatever state an administrator left it in, waits in memory (and says so) while
// the file cannot take it, or is logged as lost at a stop.
#include <signal.h>

#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ChildProcess.h"
#include "Eventually.h"
#include "HttpTestClient.h"
#include "RunningService.h"
#include "ServiceFolder.h"
#include "TempFolder.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::Eventually;
using qdrm::test::HttpTestClient;
using qdrm::test::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

class SettingsFile : public qdrm::test::ServiceFolder {
protected:
    void TearDown() override {
        if (m_service) Stop();
    }
    std::filesystem::path File() const { return Bin() / "QuendariumApiService.cfg"; }
    // Starts the service on a port the system picks, in a log of its own.
    void Start() {
        std::filesystem::remove(LogFile());
        m_service = std::make_unique<ChildProcess>(Command({"--port=0", "--telnet-port=off"}));
        ASSERT_TRUE(StartLogged(*m_service, "QuendariumApiService running\n"));
        m_port = LoggedPort();
        ASSERT_NE(m_port, 0) << Log();
        ASSERT_TRUE(Eventually([&] { return HttpTestClient(m_port).Connected(); }));
    }
    // Stops it as the service manager does; its whole log.
    std::string Stop() {
        m_service->Signal(SIGTERM);
        EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
        m_service.reset();
        return Log();
    }
    std::string Log() const { return TempFolder::Read(LogFile()); }
    std::string Call(const std::string& method, const std::string& params) {
        return qdrm::test::JsonRpcOverHttp(
            m_port, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
    }
    std::string SetOption(const std::string& members) { return Call("qdrm_config_set", members); }
    // GET /api/v1/config: the status and the compact body.
    std::pair<unsigned, std::string> Config() {
        const auto answer = HttpTestClient(m_port).RoundTrip(HttpTestClient::Get("/api/v1/config"));
        if (!answer) return {0, "<no answer>"};
        return {answer->result_int(), qdrm::test::Compact(answer->body())};
    }
    // The file as python3's json module reads it, with sorted keys; "ERROR" when it cannot.
    std::string Stored() const {
        return ChildProcess::OutputOf({"/usr/bin/python3", "-c",
                                       "import json,sys\n"
                                       "try:\n"
                                       "  print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True), end='')\n"
                                       "except Exception:\n"
                                       "  print('ERROR', end='')",
                                       File().string()});
    }

    std::unique_ptr<ChildProcess> m_service;
    std::uint16_t m_port = 0;
};

constexpr const char* kTaken = R"({"jsonrpc":"2.0","id":1,"result":true})";

// "touch" or an administrator who empties the file to start again: the file holds no
// settings, and the next change is written into it.
TEST_F(SettingsFile, AnEmptyFileTakesAChangeThatOutlivesARestart) {
    m_folder.Write(File(), "");
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Config(), std::make_pair(200u, std::string(R"({"result":{}})")));
    // Blanks alone are no settings either.
    m_folder.Write(File(), " \n");
    EXPECT_EQ(Config(), std::make_pair(200u, std::string(R"({"result":{}})")));
    EXPECT_EQ(SetOption(R"({"battery-update-enabled": false})"), kTaken);
    EXPECT_TRUE(Eventually([&] { return Stored() == R"({"battery-update-enabled": false})"; }, 10s)) << Stored();
    EXPECT_THAT(Stop(), Not(HasSubstr("The settings were not saved")));
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Call("qdrm_config_get", R"(["battery-update-enabled"])"), R"({"jsonrpc":"2.0","id":1,"result":false})");
}

// An edit under way leaves the file broken: the change waits in memory, the log and the
// settings route say so, and it is in the file moments after the file is mended.
TEST_F(SettingsFile, AChangeRefusedForABrokenFileIsSaidToWaitAndWrittenOnceTheFileIsMended) {
    m_folder.Write(File(), R"({"console-width": 90})");
    ASSERT_NO_FATAL_FAILURE(Start());
    m_folder.Write(File(), R"({"console-width": 90, "lab": )");
    EXPECT_EQ(SetOption(R"({"battery-update-enabled": false})"), kTaken);
    EXPECT_TRUE(WaitForLog("The settings were not saved: the settings file " + File().string() +
                           " is no longer valid JSON (")) << Log();
    EXPECT_THAT(Log(), HasSubstr("; it is left as it is; the changes are held in memory only until it can be written\n"));
    const auto [status, body] = Config();
    EXPECT_EQ(status, 500u);
    EXPECT_THAT(body, HasSubstr(R"("heldInMemory":{"keys":["battery-update-enabled"],"reason":"the settings file )"))
        << body;
    EXPECT_EQ(TempFolder::Read(File()), R"({"console-width": 90, "lab": )");

    m_folder.Write(File(), R"({"console-width": 90, "lab": {"rack": 4}})");
    const auto mended = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually(
        [&] { return Stored() == R"({"battery-update-enabled": false, "console-width": 90, "lab": {"rack": 4}})"; },
        20s))
        << Stored();
    EXPECT_LT(std::chrono::steady_clock::now() - mended, 5s);
    EXPECT_EQ(Config(), std::make_pair(200u, std::string(R"({"result":{"console-width":90,"lab":{"rack":4},)"
                                                         R"("battery-update-enabled":false}})")));
}

// A stop while the file is still broken cannot keep the change: its log says so, before
// the line that ends every run.
TEST_F(SettingsFile, AStopWithTheFileStillBrokenLogsThatTheChangeWasLost) {
    ASSERT_NO_FATAL_FAILURE(Start());
    m_folder.Write(File(), "[");
    EXPECT_EQ(SetOption(R"({"battery-update-enabled": false})"), kTaken);
    const std::string log = Stop();
    const std::size_t lost =
        log.find("The settings changed since the last save are lost at this stop: battery-update-enabled (the "
                 "settings file " + File().string() + " is no longer valid JSON");
    EXPECT_NE(lost, std::string::npos) << log;
    EXPECT_LT(lost, log.find("QuendariumApiService stopped (exit status 0)\n")) << log;
    EXPECT_EQ(TempFolder::Read(File()), "[");
}

// A script that empties the file, sets an option and stops the service at once: the
// change is in the file after the stop, though the file was emptied a moment before.
TEST_F(SettingsFile, AChangeOverAFileEmptiedJustBeforeAStopIsKept) {
    m_folder.Write(File(), R"({"console-width": 90})");
    ASSERT_NO_FATAL_FAILURE(Start());
    m_folder.Write(File(), "");
    EXPECT_EQ(SetOption(R"({"battery-update-enabled": false})"), kTaken);
    const std::string log = Stop();
    EXPECT_THAT(log, Not(HasSubstr("lost at this stop")));
    EXPECT_THAT(log, Not(HasSubstr("The settings were not saved")));
    EXPECT_EQ(Stored(), R"({"battery-update-enabled": false})");
}

// Object values an administrator writes (before the start, or while the service runs)
// stay through the service's saves of other keys, and are there after a restart.
TEST_F(SettingsFile, ObjectValuesWrittenByHandStayThroughTheServicesSaves) {
    m_folder.Write(File(), R"({"lab-notes": {"rack": 4, "shelves": [1, 2]}})");
    ASSERT_NO_FATAL_FAILURE(Start());
    m_folder.Write(File(), R"({"lab-notes": {"rack": 4, "shelves": [1, 2]}, "later": {"owner": "lab"}})");
    EXPECT_EQ(SetOption(R"({"battery-update-concurrency": 3})"), kTaken);
    const std::string expected = R"({"battery-update-concurrency": 3, "lab-notes": {"rack": 4, "shelves": [1, 2]}, )"
                                 R"("later": {"owner": "lab"}})";
    EXPECT_TRUE(Eventually([&] { return Stored() == expected; }, 10s)) << Stored();
    Stop();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(SetOption(R"({"battery-update-concurrency": 4})"), kTaken);
    EXPECT_EQ(Config().second, R"({"result":{"lab-notes":{"rack":4,"shelves":[1,2]},"later":{"owner":"lab"},)"
                               R"("battery-update-concurrency":4}})");
}

}  // namespace
