#pragma once
// The real API service on a port the system picks, started for each test and
// stopped with SIGTERM afterwards.
#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HttpTestClient.h"
#include "JsonRpcOverHttp.h"
#include "ServiceFolder.h"
#include "TempFolder.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {

inline constexpr const char* kServer = "Server: Quendarium Hub API 3.24.0-beta+110\r\n";

inline std::string Compact(const std::string& body) {
    rapidjson::Document document;
    if (!qdrm::json::ParseJSONFileText(document, body)) return "<not JSON: " + body + ">";
    return qdrm::json::ToString(document, false);
}

// One JSON-RPC request over HTTP to the service on `port`; the compact answer.
inline std::string JsonRpcOverHttp(std::uint16_t port, const std::string& text) {
    HttpTestClient client(port);
    auto request = HttpTestClient::Get("/");
    request.set(boost::beast::http::field::content_type, "application/json");
    request.body() = text;
    const auto answer = client.RoundTrip(request);
    return answer ? Compact(answer->body()) : "<no answer>";
}

class ApiPort : public ServiceFolder {
protected:
    void SetUp() override {
        ServiceFolder::SetUp();
        if (!m_logSections.empty()) m_folder.Write(ConfigFile(), m_logSections);
        // The system picks the port, so that no other test's service can have it.
        m_service = std::make_unique<ChildProcess>(Command({"--port=0", "--telnet-port=off"}));
        ASSERT_TRUE(StartLogged(*m_service, "QuendariumApiService running\n"));
        m_port = LoggedPort();
        ASSERT_NE(m_port, 0) << TempFolder::Read(LogFile());
        bool accepting = false;
        for (int i = 0; i < 500 && !accepting; ++i) {
            accepting = HttpTestClient(m_port).Connected();
            if (!accepting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(accepting);
    }
    void TearDown() override {
        if (!m_service) return;
        m_service->Signal(SIGTERM);
        EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    }

    std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(m_port) + target; }
    // curl's whole answer, head and body, for the target.
    std::string Curl(std::vector<std::string> options, const std::string& target) const {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "20", "--path-as-is"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(Url(target));
        return ChildProcess::OutputOf(argv, std::chrono::seconds(30));
    }
    std::string JsonRpc(const std::string& text) { return JsonRpcOverHttp(m_port, text); }

    std::string m_logSections;
    std::uint16_t m_port = 0;
    std::unique_ptr<ChildProcess> m_service;
};

}  // namespace qdrm::test
