#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "TempFolder.h"
#include "TestServer.h"

namespace {

using qdrm::test::ChildProcess;

// A server whose certificate (made by openssl for "localhost") the test trusts.
class TlsServer : public qdrm::test::ServerFixture {
protected:
    void SetUp() override {
        const std::string key = (m_folder / "key.pem").string(), certificate = (m_folder / "cert.pem").string();
        ChildProcess::OutputOf({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                "-out", certificate, "-days", "1", "-subj", "/CN=localhost", "-addext",
                                "subjectAltName=DNS:localhost"},
                               std::chrono::seconds(60));
        ASSERT_TRUE(std::filesystem::exists(certificate));
        auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        context->use_certificate_chain_file(certificate);
        context->use_private_key_file(key, boost::asio::ssl::context::pem);
        m_security->m_context = context;
        m_certificate = certificate;
        StartServer();
    }
    // Every URL in turn on one connection; the bodies and then the last status.
    std::string Curl(const std::vector<std::string>& targets) {
        const std::string port = std::to_string(m_port);
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "20", "--cacert", m_certificate,
                                      "--resolve", "localhost:" + port + ":127.0.0.1", "-w", "%{http_code}"};
        for (const std::string& target : targets) argv.push_back("https://localhost:" + port + target);
        return ChildProcess::OutputOf(argv, std::chrono::seconds(30));
    }

    qdrm::test::TempFolder m_folder;
    std::string m_certificate;
};

TEST_F(TlsServer, ServesHttpInsideTlsOnTheSamePort) {
    EXPECT_EQ(Curl({"/json", "/text/3"}), "{}\n200xxx200");
    const auto connections = m_factory->Created();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections[0]->m_isSsl);
    EXPECT_GT(qdrm::http::SocketConnection::m_globalTotalRead.load(), connections[0]->m_totalRead.load());
}

}  // namespace
