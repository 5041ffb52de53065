// The real service in a network of the test's own: a certificate posted over loopback
// opens https on every address, and clients on another address get through only with a
// valid RS256 token of a configured organisation (tokens from the test identity provider).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ConnectionFlood.h"
#include "Eventually.h"
#include "HttpTestClient.h"
#include "IdentityProvider.h"
#include "PrivateNetwork.h"
#include "ProcessUsage.h"
#include "ServiceFolder.h"
#include "TempFolder.h"
#include "qdrmhttp/server/ConnectionAdmission.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qdrm::test::Eventually;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;

constexpr const char* kPrefix = "Exception during JWT validation : ";

struct Answer {
    int status = 0;
    std::string body;
};

class RemoteAccess : public qdrm::test::ServiceFolder {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root (CAP_SYS_ADMIN)";
        std::string why;
        if (!qdrm::test::EnterPrivateNetwork(why)) GTEST_SKIP() << why;
        m_provider = std::make_unique<qdrm::test::IdentityProvider>(m_idp.Path());
        ASSERT_TRUE(m_provider->Ready()) << m_provider->Output();
        // The service's certificate, for every address it is reached on here.
        const std::string made = ChildProcess::OutputOf(
            {"/usr/bin/python3", "-c",
             "import sys; sys.path.insert(0, sys.argv[1]); import testpki; "
             "testpki.make_server(sys.argv[2], 'service', testpki.make_ca(sys.argv[2]), "
             "['quendarium.test', '192.0.2.1', '127.0.0.1', '2001:db8::1'])",
             QDRM_PYTHON_SUPPORT, m_pki.Path().string()},
            60s);
        ASSERT_TRUE(std::filesystem::exists(m_pki / "service.key")) << made;

        ServiceFolder::SetUp();
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("SSL_CERT_FILE=")) environment.emplace_back(*e);
        // The identity provider's authority is the one the service trusts.
        environment.push_back("SSL_CERT_FILE=" + m_provider->CaFile());
        std::vector<std::string> argv = Launcher();
        // The system picks the port, so that no other test's service can have it.
        for (std::string& argument : Command({"--port=0", "--telnet-port=off"}))
            argv.push_back(std::move(argument));
        m_service = std::make_unique<ChildProcess>(argv, &environment);
        ASSERT_TRUE(StartLogged(*m_service, "QuendariumApiService running\n"));
        m_port = LoggedPort();
        ASSERT_NE(m_port, 0) << TempFolder::Read(LogFile());
        ASSERT_TRUE(Eventually([&] { return qdrm::test::HttpTestClient(m_port).Connected(); }));
    }
    void TearDown() override {
        if (!m_service) return;
        m_service->Signal(SIGTERM);
        EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    }

    // What the service is started through (a program that sets its limits), if anything.
    virtual std::vector<std::string> Launcher() const { return {}; }

    std::string Url(const char* scheme, const char* host, const std::string& target = "/") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(m_port) + target;
    }
    // curl's status (0 when nothing answered) and body.
    Answer Curl(std::vector<std::string> options, const std::string& url) const {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "20", "--cacert", (m_pki / "ca.pem").string(),
                                      "-w", "\n%{http_code}"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url);
        const std::string out = ChildProcess::OutputOf(argv, 30s);
        const auto cut = out.rfind('\n');
        if (cut == std::string::npos) return {std::atoi(out.c_str()), {}};
        return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
    }
    // A JSON-RPC request in the target, as the Shortcuts actions send it.
    Answer JsonRpc(const char* host, const std::string& request, const std::string& token = {},
                   const char* scheme = "https") const {
        std::vector<std::string> options{"-G", "--data-urlencode", "jsonrpc=" + request};
        if (!token.empty()) options.insert(options.end(), {"-H", "Authorization: Bearer " + token});
        return Curl(options, Url(scheme, host));
    }
    static std::string Compact(const std::string& text) {
        rapidjson::Document document;
        return qdrm::json::ParseJSONText(document, text) ? qdrm::json::ToString(document, false) : "<not JSON: " + text + ">";
    }
    Answer PostCertificate() const {
        rapidjson::Document body(rapidjson::kObjectType);
        const std::string certificate = TempFolder::Read(m_pki / "service.pem"), key = TempFolder::Read(m_pki / "service.key");
        body.AddMember("certificate", rapidjson::StringRef(certificate.c_str()), body.GetAllocator());
        body.AddMember("private-key", rapidjson::StringRef(key.c_str()), body.GetAllocator());
        return Curl({"-X", "POST", "--data-binary", qdrm::json::ToString(body, false)},
                    Url("http", "127.0.0.1", "/api/v1/certificate"));
    }
    // The leaf certificate that `openssl s_client` is shown at the address, or empty.
    std::string ServedCertificate(const std::string& address) const {
        const std::string out =
            ChildProcess::OutputOf({"/usr/bin/openssl", "s_client", "-connect", address + ":" + std::to_string(m_port),
                                    "-servername", "quendarium.test"},
                                   20s);
        const auto begin = out.find("-----BEGIN CERTIFICATE-----");
        const auto end = out.find("-----END CERTIFICATE-----");
        if (begin == std::string::npos || end == std::string::npos) return {};
        return out.substr(begin, end + 25 - begin) + "\n";
    }
    // Adds the organisation "org-a" over loopback, and gives the service its certificate:
    // a token with `scopes` of that organisation, for requests from other computers.
    std::string TrustOrganisationAndMint(const std::string& scopes) {
        const std::string add = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_authentication","params":["add","org-a",")" +
                                m_provider->OpenIdUrl("org-a") + "\"]}";
        EXPECT_EQ(Compact(JsonRpc("127.0.0.1", add, {}, "http").body), R"({"jsonrpc":"2.0","id":1,"result":true})")
            << TempFolder::Read(LogFile());
        EXPECT_EQ(PostCertificate().status, 200);
        EXPECT_TRUE(Eventually([&] { return !ServedCertificate("192.0.2.1").empty(); })) << m_service->Output();
        const std::string guid = TempFolder::Read(Bin() / "quendarium-hub-api.guid");
        return m_provider->Mint("{\"claims\": {\"iss\": \"" + m_provider->Issuer("org-a") + "\", \"aud\": \"" + guid +
                                "\", \"exp\": 600, \"scp\": \"" + scopes + "\"}, \"relative\": [\"exp\"]}");
    }
    static unsigned Mode(const std::filesystem::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
    }

    TempFolder m_idp, m_pki;
    std::unique_ptr<qdrm::test::IdentityProvider> m_provider;
    std::uint16_t m_port = 0;
    std::unique_ptr<ChildProcess> m_service;
};

TEST_F(RemoteAccess, APostedCertificateOpensHttpsOnEveryAddressUntilItIsRemoved) {
    const std::string certificate = TempFolder::Read(m_pki / "service.pem");
    EXPECT_EQ(Curl({}, Url("https", "192.0.2.1")).status, 0);

    const Answer posted = PostCertificate();
    EXPECT_EQ(posted.status, 200) << posted.body;
    EXPECT_EQ(Compact(posted.body), R"({"result":true})");
    EXPECT_EQ(Mode(Bin() / "certificate.cfg"), 0600u);
    ASSERT_TRUE(Eventually([&] { return !ServedCertificate("192.0.2.1").empty(); })) << m_service->Output();
    EXPECT_EQ(ServedCertificate("192.0.2.1"), certificate);
    EXPECT_EQ(ServedCertificate("[2001:db8::1]"), certificate);
    EXPECT_EQ(ServedCertificate("127.0.0.1"), certificate);
    const Answer report = Curl({}, Url("https", "127.0.0.1", "/api/v1/certificates"));
    EXPECT_EQ(report.status, 200);
    EXPECT_NE(report.body.find("\"subjectAltName\""), std::string::npos) << report.body;

    const Answer removed = Curl({"-X", "DELETE"}, Url("https", "127.0.0.1", "/api/v1/certificate"));
    EXPECT_EQ(Compact(removed.body), R"({"result":true})");
    ASSERT_TRUE(Eventually([&] { return Curl({}, Url("http", "192.0.2.1")).status == 0; })) << m_service->Output();
    EXPECT_FALSE(std::filesystem::exists(Bin() / "certificate.cfg"));
    // Loopback alone, and without TLS.
    EXPECT_TRUE(Eventually([&] { return Curl({}, Url("http", "127.0.0.1", "/styles.css")).status == 200; }));
    EXPECT_EQ(ServedCertificate("127.0.0.1"), "");
}

TEST_F(RemoteAccess, ClientsOnAnotherAddressNeedAValidTokenOfAConfiguredOrganisation) {
    const std::string add = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_authentication","params":["add","org-a",")" +
                            m_provider->OpenIdUrl("org-a") + "\"]}";
    EXPECT_EQ(Compact(JsonRpc("127.0.0.1", add, {}, "http").body), R"({"jsonrpc":"2.0","id":1,"result":true})")
        << TempFolder::Read(LogFile());
    EXPECT_EQ(Mode(Bin() / "organisation.json"), 0600u);
    ASSERT_EQ(PostCertificate().status, 200);
    ASSERT_TRUE(Eventually([&] { return !ServedCertificate("192.0.2.1").empty(); })) << m_service->Output();

    const std::string guid = TempFolder::Read(Bin() / "quendarium-hub-api.guid");
    ASSERT_EQ(guid.size(), 36u);
    const std::string issuer = m_provider->Issuer("org-a");
    auto mint = [&](const std::string& claims, const std::string& options = {}) {
        return m_provider->Mint("{\"claims\": {" + claims + "}, \"relative\": [\"exp\"]" +
                                (options.empty() ? "" : ", " + options) + "}");
    };
    const std::string standard = "\"iss\": \"" + issuer + "\", \"aud\": \"" + guid + "\", \"exp\": 600";
    const std::string reader = mint(standard + ", \"scp\": \"API.Read\"");
    const std::string version = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"})";

    Answer answer = JsonRpc("192.0.2.1", version, reader);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Compact(answer.body), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
    answer = JsonRpc("192.0.2.1", R"({"jsonrpc":"2.0","id":2,"method":"qdrm_exit"})", reader);
    EXPECT_EQ(Compact(answer.body), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,)"
                                    R"("message":"You are not authorised to use this method qdrm_exit : requires API.Admin"}})");
    answer = JsonRpc("192.0.2.1", R"({"jsonrpc":"2.0","id":3,"method":"qdrm_authentication","params":["get"]})", reader);
    EXPECT_EQ(Compact(answer.body), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,)"
                                    R"("message":"You may only set the JWK from localhost"}})");
    answer = Curl({"-X", "DELETE", "-H", "Authorization: Bearer " + reader}, Url("https", "192.0.2.1", "/api/v1/certificate"));
    EXPECT_EQ(answer.status, 403) << answer.body;
    // REST: a read with the read scope, the stop of the service only with API.Admin.
    answer = Curl({"-H", "Authorization: Bearer " + reader}, Url("https", "192.0.2.1", "/api/v1/hubs"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Compact(answer.body), R"({"result":[]})");
    answer = Curl({"-H", "Authorization: Bearer " + reader}, Url("https", "192.0.2.1", "/exit"));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(Compact(answer.body), R"({"error":{"code":401,"message":"Permission denied. Requires scope API.Admin"}})");
    answer = Curl({"-X", "POST", "-H", "Authorization: Bearer " + reader},
                  Url("https", "192.0.2.1", "/api/v1/hubs/SIM00001/ports/1/mode?mode=off"));
    EXPECT_EQ(Compact(answer.body), R"({"error":{"code":401,"message":"Permission denied. Requires scope API.Write"}})");
    // A token that may write the settings may not make another name this machine's own.
    const std::string writer = mint(standard + ", \"scp\": \"API.Read API.Write\"");
    answer = Curl({"-X", "POST", "-H", "Authorization: Bearer " + writer, "-H", "Content-Type: application/json",
                   "--data-binary", R"({"trusted-host-names": ["evil.example"]})"},
                  Url("https", "192.0.2.1", "/api/v1/config"));
    EXPECT_EQ(answer.status, 401) << answer.body;
    EXPECT_FALSE(std::filesystem::exists(Bin() / "QuendariumApiService.cfg") &&
                 TempFolder::Read(Bin() / "QuendariumApiService.cfg").find("evil.example") != std::string::npos);

    const struct Attack {
        const char* what;
        std::string token;
        std::string error;
    } attacks[] = {
        {"expired", mint("\"iss\": \"" + issuer + "\", \"aud\": \"" + guid + "\", \"exp\": -120"), "JWT: Token expired"},
        {"foreign audience", mint("\"iss\": \"" + issuer + "\", \"aud\": \"another\", \"exp\": 600"),
         "JWT: No matching audience"},
        {"no expiry", m_provider->Mint("{\"claims\": {\"iss\": \"" + issuer + "\", \"aud\": \"" + guid + "\"}}"),
         "JWT: Token has no expiry"},
        {"HS256 keyed with the public key", mint(standard, "\"alg\": \"HS256-public\""), "JWT: Only RS256 tokens are accepted"},
        {"another organisation",
         mint("\"iss\": \"" + m_provider->Issuer("org-b") + "\", \"aud\": \"" + guid + "\", \"exp\": 600", "\"key\": \"b1\""),
         "No matching organisation: org-b"},
    };
    for (const Attack& attack : attacks) {
        answer = JsonRpc("192.0.2.1", version, attack.token);
        EXPECT_EQ(answer.status, 401) << attack.what;
        EXPECT_EQ(answer.body, kPrefix + attack.error) << attack.what;
    }
    answer = JsonRpc("192.0.2.1", version);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "No authorisation token found");

    answer = JsonRpc("192.0.2.1", version, reader, "http");
    EXPECT_EQ(answer.status, 400);
    EXPECT_NE(answer.body.find("External connections to the Quendarium Hub API requires HTTPS protocol"), std::string::npos)
        << answer.body;
}

// The service with few descriptors, flooded from other computers by connections that never
// send a request.
class RemoteAccessFlood : public RemoteAccess {
protected:
    static constexpr int kDescriptors = 256;

    std::vector<std::string> Launcher() const override {
        return {"/usr/bin/prlimit", "--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(kDescriptors), "--"};
    }
    // The service's caps, as it computes them.
    static qdrm::http::AdmissionLimits ServiceLimits() {
        return qdrm::http::AdmissionLimits::FromDescriptorLimit(kDescriptors).WithinMemory(qdrm::http::kMemoryBudget);
    }
    void SetUp() override {
        RemoteAccess::SetUp();
        if (!HasFatalFailure() && !IsSkipped())
            m_flood = std::make_unique<qdrm::test::ConnectionFlood>(qdrm::test::kPrivateAddress, m_port);
    }
    void TearDown() override {
        m_flood.reset();
        RemoteAccess::TearDown();
    }

    // Gives d0 the addresses 192.0.2.`first` to 192.0.2.`last`.
    static void AddAddresses(int first, int last) {
        for (int n = first; n <= last; ++n)
            ASSERT_TRUE(qdrm::test::Ip({"addr", "add", "192.0.2." + std::to_string(n) + "/24", "dev", "d0"}));
    }
    std::uintmax_t LogSize() const { return std::filesystem::file_size(LogFile()); }

    std::unique_ptr<qdrm::test::ConnectionFlood> m_flood;
};

TEST_F(RemoteAccessFlood, IdleConnectionsFromOtherComputersLeaveRoomForThisComputer) {
    ASSERT_EQ(PostCertificate().status, 200);
    ASSERT_TRUE(Eventually([&] { return !ServedCertificate("192.0.2.1").empty(); })) << m_service->Output();
    ASSERT_NO_FATAL_FAILURE(AddAddresses(2, 2));
    const auto limits = ServiceLimits();

    // One address takes the whole share of other computers, then makes room from its own.
    for (std::size_t i = 0; i < limits.remote + 36; ++i) ASSERT_NO_FATAL_FAILURE(m_flood->Connect("192.0.2.2"));
    EXPECT_TRUE(Eventually([&] { return m_flood->Ended() == 36; })) << m_flood->Ended();
    // Its longest idle connections went first.
    EXPECT_EQ(m_flood->Ended(36), 0u);
    const Answer answer = JsonRpc("127.0.0.1", R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Compact(answer.body), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
    EXPECT_EQ(m_flood->Size() - m_flood->Ended(), limits.remote);
    const std::string log = TempFolder::Read(LogFile());
    EXPECT_NE(log.find("192.0.2.2, holding " + std::to_string(limits.remote) + ", lost 1 (1 that sent nothing)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
}

// Twenty addresses keep the share of other computers full of idle connections: a client
// with a token from yet another address is answered all the same, at the cost of the
// longest-idle connections of the address holding the most.
TEST_F(RemoteAccessFlood, ATokenHolderIsAnsweredWhileTwentyAddressesFloodTheShare) {
    const std::string token = TrustOrganisationAndMint("API.Read");
    ASSERT_NO_FATAL_FAILURE(AddAddresses(10, 30));
    const auto limits = ServiceLimits();
    const std::size_t each = limits.remote / 20 + 2;
    for (int n = 10; n < 30; ++n)
        for (std::size_t i = 0; i < each; ++i) ASSERT_NO_FATAL_FAILURE(m_flood->Connect("192.0.2." + std::to_string(n)));
    ASSERT_TRUE(Eventually([&] { return m_flood->Size() - m_flood->Ended() <= limits.remote; }));

    const std::string version = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"})";
    for (int i = 0; i < 5; ++i) {
        // The flood opens again what the service ended.
        ASSERT_NO_FATAL_FAILURE(m_flood->Reopen());
        const Answer answer = Curl({"--interface", "192.0.2.30", "-G", "--data-urlencode", "jsonrpc=" + version, "-H",
                                    "Authorization: Bearer " + token},
                                   Url("https", "192.0.2.1"));
        EXPECT_EQ(answer.status, 200) << i;
        EXPECT_EQ(Compact(answer.body), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})") << i;
    }
    EXPECT_LE(m_flood->Size() - m_flood->Ended(), limits.remote);
}

// A test farm behind one address reconnects at once: every client gets in and is answered.
TEST_F(RemoteAccessFlood, AHundredClientsOfOneAddressAtOnceAreAllAnswered) {
    const std::string token = TrustOrganisationAndMint("API.Read");
    ASSERT_NO_FATAL_FAILURE(AddAddresses(9, 9));
    ASSERT_GE(ServiceLimits().remote, 100u);
    // All connections are open, past their TLS handshakes, before the first request.
    const std::string script = R"(
import http.client, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
clients = [http.client.HTTPSConnection('192.0.2.1', int(sys.argv[2]), context=context, timeout=20,
                                       source_address=('192.0.2.9', 0)) for _ in range(100)]
for client in clients: client.connect()
for client in clients: client.request('GET', '/api/v1/hubs', headers={'Authorization': 'Bearer ' + sys.argv[3]})
answered = 0
for client in clients:
    try:
        answered += client.getresponse().status == 200
    except Exception as error:
        print(error)
print('answered', answered)
)";
    const std::string out = ChildProcess::OutputOf(
        {"/usr/bin/python3", "-c", script, (m_pki / "ca.pem").string(), std::to_string(m_port), token}, 120s);
    EXPECT_NE(out.find("answered 100"), std::string::npos) << out;
}

// What clients from other computers can make the service log, however they come and go,
// adds a few lines, not a line per connection.
TEST_F(RemoteAccessFlood, NeitherAFlappingClientNorAWaveOfRefusedOnesFillsTheLog) {
    ASSERT_EQ(PostCertificate().status, 200);
    ASSERT_TRUE(Eventually([&] { return !ServedCertificate("192.0.2.1").empty(); })) << m_service->Output();
    ASSERT_NO_FATAL_FAILURE(AddAddresses(2, 3));
    const auto limits = ServiceLimits();
    for (std::size_t i = 0; i < limits.remote; ++i) ASSERT_NO_FATAL_FAILURE(m_flood->Connect("192.0.2.2"));

    // For 10 s: open one (which ends the longest idle), open one more, close the newest.
    std::uintmax_t before = LogSize();
    int cycles = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until; ++cycles) {
        ASSERT_NO_FATAL_FAILURE(m_flood->Connect("192.0.2.2"));
        const int newest = m_flood->Open("192.0.2.2");
        ASSERT_GE(newest, 0);
        ::close(newest);
        if (cycles % 32 == 31) m_flood->DropEnded();
    }
    EXPECT_LT(LogSize() - before, 64u * 1024) << cycles << " cycles";
    EXPECT_TRUE(Eventually([&] { return TempFolder::Read(LogFile()).find(", holding ") != std::string::npos; }));

    // A wave of raw JSON streams from another computer, each refused.
    before = LogSize();
    for (int i = 0; i < 1200; ++i) {
        const int fd = m_flood->Open("192.0.2.3");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
        char byte;
        ::recv(fd, &byte, 1, 0);
        ::close(fd);
    }
    EXPECT_TRUE(Eventually([&] {
        return TempFolder::Read(LogFile()).find("Refused a raw JSON connection") != std::string::npos;
    }));
    EXPECT_LT(LogSize() - before, 64u * 1024);
}

// The service with its usual descriptors, flooded from other computers by clients with a
// token: idle TLS keep-alive connections, and WebSockets whose clients send and read nothing.
class RemoteAccessMemory : public RemoteAccess {
protected:
    struct Figures {
        // Clients that got in, some perhaps ended later for a newcomer; and the connections
        // the service held at once once every client had tried.
        std::size_t held = 0, open = 0;
        double peak = 0, after = 0;
    };
    // What a flood may leave behind, in MiB, beside what the service held before.
    static constexpr double kGivenBack = 16;

    // Runs a flood of `count` clients of `mode` (tests/support/python/flood.py) from the
    // addresses 192.0.2.40 to 192.0.2.69 until it held them all, then ends it.
    Figures Flood(const char* mode, int count, const std::string& token) {
        Figures figures;
        const pid_t pid = m_service->Pid();
        qdrm::test::ResetPeakResident(pid);
        std::vector<std::string> argv{"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/flood.py", mode,
                                      qdrm::test::kPrivateAddress, std::to_string(m_port), (m_pki / "ca.pem").string(),
                                      token, std::to_string(count)};
        for (int n = 40; n < 70; ++n) argv.push_back("192.0.2." + std::to_string(n));
        const std::size_t descriptors = Descriptors(pid), sockets = Sockets(pid);
        ChildProcess flood(argv);
        EXPECT_TRUE(flood.WaitForOutput("held ", 300s)) << flood.Output();
        // Its count may come a moment after the word, and the warnings before it hold line ends.
        const std::size_t heldAt = flood.Output().find("held ");
        EXPECT_TRUE(flood.WaitForOutput("\n", 10s, heldAt)) << flood.Output();
        if (heldAt != std::string::npos) figures.held = std::strtoul(flood.Output().c_str() + heldAt + 5, nullptr, 10);
        // Newcomers refused a moment ago may still be closing.
        const std::size_t cap = RemoteCap();
        Eventually([&] { return Sockets(pid) <= sockets + cap; }, 10s);
        figures.open = Sockets(pid) - std::min(Sockets(pid), sockets);
        flood.Signal(SIGUSR1);
        EXPECT_TRUE(flood.WaitForOutput("closed", 60s)) << flood.Output();
        figures.peak = qdrm::test::PeakResidentMiB(pid);
        // Every connection of the flood has ended, and what it held is given back.
        EXPECT_TRUE(Eventually([&] { return Descriptors(pid) <= descriptors + 8; }, 60s)) << Descriptors(pid);
        Eventually([&] { return qdrm::test::ResidentMiB(pid) < m_start + kGivenBack; }, 30s);
        figures.after = qdrm::test::ResidentMiB(pid);
        std::printf("%s flood of %d: %zu held, %zu open at once, peak %.1f MiB, %.1f MiB after\n", mode, count,
                    figures.held, figures.open, figures.peak, figures.after);
        return figures;
    }
    // How many connections other computers may hold at once.
    static std::size_t RemoteCap() {
        return qdrm::http::AdmissionLimits::FromDescriptorLimit(10240).WithinMemory(qdrm::http::kMemoryBudget).remote;
    }
    static std::size_t Sockets(pid_t pid) {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) ++count;
        }
        return count;
    }
    static std::size_t Descriptors(pid_t pid) {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            ++count;
        return count;
    }
    // What the service held before the floods.
    double m_start = 0;
};

// What the service holds stays under 100 MB whatever the number of connections, and goes
// back once a flood has left.
TEST_F(RemoteAccessMemory, FloodsOfConnectionsStayUnderAHundredMegabytes) {
    if (qdrm::test::kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    const std::string token = TrustOrganisationAndMint("API.Read");
    for (int n = 40; n < 70; ++n)
        ASSERT_TRUE(qdrm::test::Ip({"addr", "add", "192.0.2." + std::to_string(n) + "/24", "dev", "d0"}));
    m_start = qdrm::test::ResidentMiB(m_service->Pid());
    // As many as other computers may hold, then far more: the larger flood leaves the share
    // held as well, though its newcomers may end a connection of an address past its fair
    // part, which its client still counts as held.
    const std::size_t cap = RemoteCap();
    for (const char* mode : {"tls-idle", "websocket"}) {
        for (const std::size_t count : {cap, std::size_t{1200}}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(count));
            const Figures figures = Flood(mode, static_cast<int>(count), token);
            EXPECT_GE(figures.held, cap);
            EXPECT_EQ(figures.open, cap);
            // 100 MB.
            EXPECT_LT(figures.peak, 95.4);
            EXPECT_LT(figures.after, m_start + kGivenBack) << "from " << m_start << " MiB before the floods";
        }
    }
}

}  // namespace
