// A lab's clients on another computer against the real service and a simulated rack, in a
// network of the test's own: an outsider without a token ends none of their connections,
// however they connect (one per request, over IPv4 and IPv6), a request the service ends
// takes its work with it, and requests a token may not make are refused before their
// bodies take memory this computer's clients need.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ConnectionFlood.h"
#include "CurlRequest.h"
#include "IdentityProvider.h"
#include "PrivateNetwork.h"
#include "ProcessUsage.h"
#include "RackService.h"
#include "TempFolder.h"
#include "qdrmhttp/server/ConnectionAdmission.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

// The lab's computer, and the outsider's addresses.
constexpr const char* kLab = "192.0.2.5";
constexpr int kOutsiderFirst = 10;
constexpr int kOutsiderAddresses = 40;

class RemoteLab : public RackService {
protected:
    RemoteLab() {
        m_hubs = 2;
        m_portsPerHub = 4;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root (CAP_SYS_ADMIN)";
        std::string why;
        if (!EnterPrivateNetwork(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(Ip({"addr", "add", std::string(kLab) + "/24", "dev", "d0"}));
        m_provider = std::make_unique<IdentityProvider>(m_idp.Path());
        ASSERT_TRUE(m_provider->Ready()) << m_provider->Output();
        const std::string made = ChildProcess::OutputOf(
            {"/usr/bin/python3", "-c",
             "import sys; sys.path.insert(0, sys.argv[1]); import testpki; "
             "testpki.make_server(sys.argv[2], 'service', testpki.make_ca(sys.argv[2]), "
             "['192.0.2.1', '127.0.0.1', '2001:db8::1'])",
             QDRM_PYTHON_SUPPORT, m_pki.Path().string()},
            std::chrono::seconds(60));
        ASSERT_TRUE(std::filesystem::exists(m_pki / "service.key")) << made;
        // The identity provider's authority is the one the service trusts.
        m_environment.push_back("SSL_CERT_FILE=" + m_provider->CaFile());
        RackService::SetUp();
        if (HasFatalFailure()) return;

        ASSERT_EQ(JsonRpc(R"({"jsonrpc":"2.0","id":1,"method":"qdrm_authentication","params":["add","org-a",")" +
                          m_provider->OpenIdUrl("org-a") + "\"]}"),
                  R"({"jsonrpc":"2.0","id":1,"result":true})");
        m_guid = TempFolder::Read(Bin() / "quendarium-hub-api.guid");
        ASSERT_NO_FATAL_FAILURE(PostCertificate());
        ASSERT_TRUE(Eventually([&] {
            return CurlRequest(m_port, "GET", "/api/v1/hubs").body.find("SIM00002") != std::string::npos;
        })) << Log();
    }
    void TearDown() override {
        for (auto* process : {m_lab.get(), m_bodies.get()})
            if (process) process->Signal(SIGKILL);
        RackService::TearDown();
    }

    // A JSON-RPC request over loopback, compacted.
    std::string JsonRpc(const std::string& request) {
        const std::string out = ChildProcess::OutputOf({"/usr/bin/curl", "-s", "--max-time", "20", "-G",
                                                        "--data-urlencode", "jsonrpc=" + request,
                                                        "http://127.0.0.1:" + std::to_string(m_port) + "/"},
                                                       std::chrono::seconds(30));
        rapidjson::Document document;
        return json::ParseJSONText(document, out) ? json::ToString(document, false) : "<not JSON: " + out + ">";
    }
    // Gives the service its certificate, served on every address from then on.
    void PostCertificate() {
        rapidjson::Document body(rapidjson::kObjectType);
        const std::string certificate = TempFolder::Read(m_pki / "service.pem");
        const std::string key = TempFolder::Read(m_pki / "service.key");
        body.AddMember("certificate", rapidjson::StringRef(certificate.c_str()), body.GetAllocator());
        body.AddMember("private-key", rapidjson::StringRef(key.c_str()), body.GetAllocator());
        ASSERT_EQ(CurlRequest(m_port, "POST", "/api/v1/certificate", json::ToString(body, false)).status, 200);
        const std::string token = Mint("API.Read");
        ASSERT_TRUE(Eventually([&] { return Remote(token, "/version").ends_with("\n200"); })) << Remote(token, "/version");
    }
    // A token of org-a for this service with `scopes` (none when empty).
    std::string Mint(const std::string& scopes) const {
        const std::string scope = scopes.empty() ? "" : ", \"scp\": \"" + scopes + "\"";
        return m_provider->Mint("{\"claims\": {\"iss\": \"" + m_provider->Issuer("org-a") + "\", \"aud\": \"" + m_guid +
                                "\", \"exp\": 600" + scope + "}, \"relative\": [\"exp\"]}");
    }
    // curl from the lab's computer (or `source`, to the service at `service`) over HTTPS:
    // the body, then the status on a line of its own.
    std::vector<std::string> RemoteArgv(const std::string& token, const std::string& target,
                                        const std::vector<std::string>& options = {},
                                        const std::string& source = kLab,
                                        const std::string& service = kPrivateAddress) const {
        std::vector<std::string> argv{"/usr/bin/curl", "-s",     "--max-time", "120", "--interface", source,
                                      "--cacert",      (m_pki / "ca.pem").string(), "-w", "\n%{http_code}",
                                      "-H",            "Authorization: Bearer " + token};
        argv.insert(argv.end(), options.begin(), options.end());
        const std::string host = service.find(':') != std::string::npos ? "[" + service + "]" : service;
        argv.push_back("https://" + host + ":" + std::to_string(m_port) + target);
        return argv;
    }
    std::string Remote(const std::string& token, const std::string& target, const std::string& source = kLab,
                       const std::string& service = kPrivateAddress) const {
        return ChildProcess::OutputOf(RemoteArgv(token, target, {}, source, service), std::chrono::seconds(30));
    }
    // How many times hub 1 received `line` so far.
    std::size_t Received(const std::string& line) { return Count(TellAll("hub 1 commands"), line + "\n"); }

    // How the lab's computer sends 200 beeps for hub 1 with `token`: a REST command script
    // (curl), or a JSON-RPC batch of calls over a WebSocket (which prints "ended" when the
    // service ends it without a reply).
    std::vector<std::string> CommandScript(const std::string& token) const {
        std::string script;
        for (int i = 0; i < 200; ++i) script += "beep 5\n";
        return RemoteArgv(token, "/api/v1/hubs/SIM00001/command",
                          {"-H", "Content-Type: text/plain", "--data-binary", script});
    }
    std::vector<std::string> WebSocketBatch(const std::string& token) const {
        std::string batch = "[";
        for (int i = 0; i < 100; ++i)
            batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                     R"(,"method":"qdrm_connection_cli","params":["SIM00001","beep 5"]})";
        batch += "]";
        const char* client = R"(
import asyncio, ssl, sys, websockets
async def main():
    context = ssl.create_default_context(cafile=sys.argv[1])
    ws = await websockets.connect(sys.argv[2], ssl=context, subprotocols=["jsonrpc"], local_addr=(sys.argv[4], 0),
                                  extra_headers={"Authorization": "Bearer " + sys.argv[3]}, max_size=None)
    await ws.send(sys.argv[5])
    try:
        await asyncio.wait_for(ws.recv(), 120)
        print("answered")
    except Exception as error:
        print("ended", repr(error))
asyncio.run(main())
)";
        return {"/usr/bin/python3", "-c", client, (m_pki / "ca.pem").string(),
                "wss://192.0.2.1:" + std::to_string(m_port) + "/", token, kLab, batch};
    }

    // Runs `client`, whose beeps each hold hub 1 for 300 ms, and ends its connection with
    // `end` once a few ran: no more than the line then in flight reaches the hub after the
    // end, and the client gets no answer (`ended`: what it prints then).
    void ExpectItsWorkStopsWithItsConnection(const std::vector<std::string>& client, const std::string& ended,
                                             const std::function<void()>& end) {
        ASSERT_EQ(Tell("hub 1 fault delay 300 beep"), "ok");
        const std::size_t before = Received("beep 5");
        ChildProcess running(client);
        ASSERT_TRUE(Eventually([&] { return Received("beep 5") >= before + 3; })) << running.Output() << Log();
        end();
        EXPECT_NE(running.Wait(std::chrono::seconds(30)), -1);
        EXPECT_NE(running.Output().find(ended), std::string::npos) << running.Output();
        const std::size_t atEnd = Received("beep 5");
        // Six more lines would have run meanwhile.
        ::usleep(2'000'000);
        const std::size_t after = Received("beep 5");
        EXPECT_LE(after - atEnd, 1u) << "lines reached the hub after the connection ended";
        EXPECT_LT(after - before, 20u);
    }

    TempFolder m_idp, m_pki;
    std::unique_ptr<IdentityProvider> m_provider;
    std::string m_guid;
    std::unique_ptr<ChildProcess> m_lab, m_bodies;
};

// The lab's computer keeps 30 keep-alive clients asking once a second and a subscriber,
// all with a token, while an outsider without one keeps the share of other computers
// full from 40 addresses, reopening whatever the service ends: the outsider's own
// connections make room, never the lab's, and every lab request is answered.
TEST_F(RemoteLab, AnOutsiderWithoutATokenEndsNoneOfALabsClientsOrSubscribers) {
    m_lab = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/lab.py", kPrivateAddress, std::to_string(m_port),
        (m_pki / "ca.pem").string(), Mint("API.Read"), kLab, "30"});
    ASSERT_TRUE(m_lab->WaitForOutput("ready\n", std::chrono::seconds(60))) << m_lab->Output();

    ConnectionFlood outsider(kPrivateAddress, m_port);
    std::vector<std::string> addresses;
    for (int n = kOutsiderFirst; n < kOutsiderFirst + kOutsiderAddresses; ++n) {
        addresses.push_back("192.0.2." + std::to_string(n));
        ASSERT_TRUE(Ip({"addr", "add", addresses.back() + "/24", "dev", "d0"}));
    }
    // Five bare connections (no TLS, no byte) from each: more than the share holds.
    for (const std::string& address : addresses)
        for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(outsider.Connect(address));
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
        ASSERT_NO_FATAL_FAILURE(outsider.Reopen());
        m_lab->ReadAwhile(std::chrono::milliseconds(100));
    }
    // The outsider had the share full and ended its own connections meanwhile.
    EXPECT_NE(Log().find(", holding 5, lost 1 (1 that sent nothing)"), std::string::npos) << Log();

    m_lab->Signal(SIGUSR1);
    ASSERT_TRUE(m_lab->WaitForOutput("subscriber", std::chrono::seconds(60))) << m_lab->Output();
    EXPECT_NE(m_lab->Wait(std::chrono::seconds(30)), -1);
    EXPECT_NE(m_lab->Output().find(" failed 0 subscriber open"), std::string::npos) << m_lab->Output();
    EXPECT_EQ(Log().find("192.0.2.5, holding"), std::string::npos) << Log();
}

// The addresses of one family in the test's network.
struct Family {
    const char* name;
    const char* service;
    // A lab's computer, and its address as the log names it.
    const char* lab;
    const char* labGroup;
    // Another lab's computer, which the service has not seen.
    const char* newLab;
    // The outsider's n-th address, each an address of its own (an IPv6 /64).
    std::string (*outsider)(int n);
    const char* prefix;
    // The outsider's first address as the log names it.
    const char* firstOutsiderGroup;
};

std::string OutsiderIpv4(int n) { return "192.0.2." + std::to_string(10 + n); }
std::string OutsiderIpv6(int n) {
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:1:%x::1", n);
    return text;
}

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

const Family kIpv4{"Ipv4", kPrivateAddress, kLab, kLab, "192.0.2.6", OutsiderIpv4, "/24", "192.0.2.10"};
const Family kIpv6{"Ipv6",       "2001:db8::1", "2001:db8:0:5::5", "2001:db8:0:5::/64", "2001:db8:0:6::6",
                   OutsiderIpv6, "/64",         "2001:db8:1::/64"};
// More addresses than the connections other computers share (160).
constexpr int kOutsiders = 200;

class RemoteLabFlood : public RemoteLab, public testing::WithParamInterface<Family> {
protected:
    // What the service did with each connection, by its address and port: a lost request
    // is told with it.
    RemoteLabFlood() { m_logSections += "lib.socket\n"; }
    void SetUp() override {
        RemoteLab::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        const Family& family = GetParam();
        std::string batch;
        const auto add = [&](const std::string& address) {
            if (address != kLab) batch += "addr add " + address + family.prefix + " dev d0 nodad\n";
        };
        add(family.lab);
        add(family.newLab);
        for (int n = 0; n < kOutsiders; ++n) add(family.outsider(n));
        ASSERT_TRUE(Ip({"-batch", m_idp.Write("addresses", batch).string()}));
    }

    // A lab's computer at `source` with `clients` clients (lab.py): by default each opens an
    // HTTPS connection for each request and its subscriber reconnects over and over; with
    // "" they keep their connections alive, asking once a second, beside one subscriber
    // that stays; with "hold" each asks once and keeps its connection idle. Ready once each
    // was answered (tried, for "hold").
    std::unique_ptr<ChildProcess> StartLab(const std::string& source, int clients,
                                           const std::string& mode = "per-request") const {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(QDRM_PYTHON_SUPPORT) + "/lab.py",
                                      GetParam().service,
                                      std::to_string(m_port),
                                      (m_pki / "ca.pem").string(),
                                      Mint("API.Read"),
                                      source,
                                      std::to_string(clients)};
        if (!mode.empty()) argv.push_back(mode);
        return std::make_unique<ChildProcess>(argv);
    }
    // The outsider opens one connection from each of its addresses, sending nothing.
    std::unique_ptr<ConnectionFlood> StartOutsider() const {
        auto outsider = std::make_unique<ConnectionFlood>(GetParam().service, m_port);
        for (int n = 0; n < kOutsiders; ++n) {
            outsider->Connect(GetParam().outsider(n));
            if (::testing::Test::HasFatalFailure()) return nullptr;
        }
        return outsider;
    }
    // Stops the lab and gives its figures: "requests N ..." or "held N ...".
    static std::string Stop(ChildProcess& lab) {
        lab.Signal(SIGUSR1);
        EXPECT_NE(lab.Wait(std::chrono::seconds(90)), -1) << lab.Output();
        std::istringstream lines(lab.Output());
        for (std::string line; std::getline(lines, line);)
            for (const char* start : {"requests ", "held "})
                if (line.starts_with(start) && line.size() > std::strlen(start) &&
                    std::isdigit(static_cast<unsigned char>(line[std::strlen(start)])))
                    return line;
        return {};
    }
    // Stops the lab at `source` and expects that it lost nothing: it asked, and every
    // request, every subscription and its subscriber held, those whose client was late
    // with its first bytes on a loaded computer too. Each failure is told with what the
    // service logged of its connection (the lab names its local port).
    void ExpectItLostNothing(ChildProcess& lab, const std::string& source) {
        const std::string figures = Stop(lab);
        std::printf("%s\n", figures.c_str());
        std::istringstream words(figures);
        const std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
        ASSERT_GE(word.size(), 4u) << lab.Output();
        EXPECT_EQ(word[0], "requests") << lab.Output();
        EXPECT_NE(word[1], "0") << lab.Output();
        std::size_t failed = 0;
        for (std::size_t n = 0; n + 1 < word.size(); ++n) {
            if (word[n] == "failed") failed += std::stoul(word[n + 1]);
            if (word[n] == "subscriber") {
                EXPECT_EQ(word[n + 1], "open") << lab.Output();
            }
        }
        const std::string log = Log();
        std::size_t listed = 0;
        std::istringstream lines(lab.Output());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream failure(line);
            std::string kind, portWord, port;
            if (!(failure >> kind >> portWord) || (kind != "requests" && kind != "subscriptions") ||
                std::isdigit(static_cast<unsigned char>(portWord.front())))
                continue;
            ++listed;
            const std::string name = "[" + source + ":" + (portWord == "port" && failure >> port ? port : "?") + "]";
            // What the service logged of that connection.
            std::string seen;
            std::istringstream logLines(log);
            for (std::string logLine; std::getline(logLines, logLine);)
                if (logLine.find(name) != std::string::npos) seen += logLine + "\n";
            ADD_FAILURE() << "lost: " << line << "\nthe service's log of it:\n" << seen;
        }
        EXPECT_EQ(failed, 0u) << lab.Output();
        EXPECT_EQ(listed, failed) << lab.Output();
    }
    // Reopens what the service ended of each flood's connections every 100 ms for `limit`,
    // and on until the service has ended `wanted` of them: a loaded machine slows the
    // flood's own clients, which then press less, so they go on pressing rather than come
    // short (a service that ends none still comes short after a minute). How many of them
    // the service ended, all told.
    static std::size_t Reopening(const std::vector<ConnectionFlood*>& floods, std::chrono::milliseconds limit,
                                 std::size_t wanted = 0) {
        std::size_t ended = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto now = start; now < start + limit || (ended < wanted && now < start + std::chrono::minutes(1));
             now = std::chrono::steady_clock::now()) {
            for (ConnectionFlood* flood : floods) {
                ended += flood->Ended();
                flood->Reopen();
            }
            ::usleep(100'000);
        }
        return ended;
    }
};

// A lab whose clients open a connection for each request, several at once, and whose
// subscriber reconnects, spends much of its time in TLS handshakes and headers: while an
// outsider without a token keeps the share of other computers full from 200 addresses,
// reopening whatever the service ends, none of that lab's connections makes room, as its
// address presented a valid token. A lab never seen before fares as it did before during
// the flood (its clients retry until their first answers, however long that takes); once
// it was answered, it loses nothing to the next flood either.
TEST_P(RemoteLabFlood, ALabThatConnectsForEachRequestLosesNothingToAnOutsiderWithoutAToken) {
    const Family& family = GetParam();
    const auto lab = StartLab(family.lab, 8);
    ASSERT_TRUE(lab->WaitForOutput("ready\n", std::chrono::seconds(60))) << lab->Output();

    auto outsider = StartOutsider();
    ASSERT_TRUE(outsider);
    const auto newLab = StartLab(family.newLab, 4);
    Reopening({outsider.get()}, std::chrono::seconds(8));
    outsider.reset();
    ASSERT_TRUE(newLab->WaitForOutput("ready\n", std::chrono::seconds(60))) << newLab->Output();
    outsider = StartOutsider();
    ASSERT_TRUE(outsider);
    Reopening({outsider.get()}, std::chrono::seconds(8));

    ExpectItLostNothing(*lab, family.lab);
    ExpectItLostNothing(*newLab, family.newLab);
    // The outsider had the share full and ended its own connections meanwhile.
    const std::string log = Log();
    EXPECT_NE(log.find("Ending connections of other computers to make room"), std::string::npos)
        << log;
    EXPECT_EQ(log.find(std::string(family.labGroup) + ", holding"), std::string::npos) << log;
}

// An outsider on a lab's own address (behind its NAT, in its /64) holds 100 connections that
// never send a byte beside a flood from 200 other addresses, both opening again whatever the
// service ends: its silent connections make room before any of the lab's, whatever the
// standing of the lab's address, and the lab, which connects for each request and
// reconnects its subscriber, loses nothing.
TEST_P(RemoteLabFlood, AnOutsiderOnALabsAddressCostsTheLabNothing) {
    const Family& family = GetParam();
    const auto lab = StartLab(family.lab, 16);
    ASSERT_TRUE(lab->WaitForOutput("ready\n", std::chrono::seconds(60))) << lab->Output();
    const auto outsider = StartOutsider();
    ASSERT_TRUE(outsider);
    ConnectionFlood onTheLabsAddress(family.service, m_port);
    constexpr std::size_t kHeld = 100;
    for (std::size_t n = 0; n < kHeld; ++n) ASSERT_NO_FATAL_FAILURE(onTheLabsAddress.Connect(family.lab));
    EXPECT_GE(Reopening({outsider.get(), &onTheLabsAddress}, std::chrono::seconds(8), kHeld), kHeld);
    ExpectItLostNothing(*lab, family.lab);
}

// Six addresses that each presented a Read token once hold 32 connections each that never
// send a byte, opening again whatever the service ends. Their standing protects connections
// on their way to a request, not silent ones: those make room, and a known lab that
// connects for each request loses nothing, nor do its keep-alive clients and subscriber.
TEST_P(RemoteLabFlood, SilentConnectionsOfAddressesKnownForATokenMakeRoomForALab) {
    const Family& family = GetParam();
    const auto lab = StartLab(family.lab, 8);
    const auto keepAlive = StartLab(family.lab, 30, "");
    for (ChildProcess* process : {lab.get(), keepAlive.get()})
        ASSERT_TRUE(process->WaitForOutput("ready\n", std::chrono::seconds(60))) << process->Output();
    const std::string token = Mint("API.Read");
    for (int n = 0; n < 6; ++n)
        ASSERT_TRUE(Remote(token, "/version", family.outsider(n), family.service).ends_with("\n200"));
    ConnectionFlood silent(family.service, m_port);
    for (int n = 0; n < 6; ++n)
        for (int i = 0; i < 32; ++i) ASSERT_NO_FATAL_FAILURE(silent.Connect(family.outsider(n)));
    EXPECT_GT(Reopening({&silent}, std::chrono::seconds(15), 1), 0u);
    ExpectItLostNothing(*lab, family.lab);
    ExpectItLostNothing(*keepAlive, family.lab);
}

// One address with a token holds 200 keep-alive connections, each idle after one request,
// and opens again whatever the service ends. Past its fair part of the share of other
// computers, its idle connections make room for another lab known from before, whose
// requests (one connection each), keep-alive clients and subscribers all go through; its
// own subscriber stays.
TEST_P(RemoteLabFlood, AnAddressHoldingIdleConnectionsGivesWayToAnotherKnownLab) {
    const Family& family = GetParam();
    const auto lab = StartLab(family.lab, 8);
    const auto keepAlive = StartLab(family.lab, 30, "");
    const auto holdersSubscriber = StartLab(family.outsider(0), 1, "");
    for (ChildProcess* process : {lab.get(), keepAlive.get(), holdersSubscriber.get()})
        ASSERT_TRUE(process->WaitForOutput("ready\n", std::chrono::seconds(60))) << process->Output();
    const auto holder = StartLab(family.outsider(0), 200, "hold");
    ASSERT_TRUE(holder->WaitForOutput("ready\n", std::chrono::seconds(120))) << holder->Output();
    // The holder prints nothing more: 8 s of it beside the lab.
    holder->ReadAwhile(std::chrono::seconds(8));
    ExpectItLostNothing(*lab, family.lab);
    ExpectItLostNothing(*keepAlive, family.lab);
    const std::string figures = Stop(*holder);
    std::printf("%s\n", figures.c_str());
    EXPECT_TRUE(figures.starts_with("held ")) << holder->Output();
    EXPECT_EQ(figures.find(" ended 0"), std::string::npos) << holder->Output();
    // Its keep-alive client may have found its idle connection ended; not its subscriber.
    EXPECT_TRUE(Stop(*holdersSubscriber).ends_with(" subscriber open")) << holdersSubscriber->Output();
    const std::string log = Log();
    EXPECT_NE(log.find(std::string(family.firstOutsiderGroup) + ", holding"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(family.labGroup) + ", holding"), std::string::npos) << log;
}

// One address with a token holds 200 keep-alive HTTPS connections, each idle after one
// JSON-RPC call over HTTP that subscribes to notifications (which no HTTP connection can
// deliver), and opens again whatever the service ends. They are idle keep-alive
// connections all the same: a known lab that connects for each request loses nothing, nor
// do its keep-alive clients and subscriber.
TEST_P(RemoteLabFlood, HttpConnectionsThatAskedForNotificationsGiveWayToAKnownLab) {
    const Family& family = GetParam();
    const auto lab = StartLab(family.lab, 8);
    const auto keepAlive = StartLab(family.lab, 30, "");
    for (ChildProcess* process : {lab.get(), keepAlive.get()})
        ASSERT_TRUE(process->WaitForOutput("ready\n", std::chrono::seconds(60))) << process->Output();
    const auto holder = StartLab(family.outsider(0), 200, "hold-subscribed");
    ASSERT_TRUE(holder->WaitForOutput("ready\n", std::chrono::seconds(120))) << holder->Output();
    holder->ReadAwhile(std::chrono::seconds(8));
    ExpectItLostNothing(*lab, family.lab);
    ExpectItLostNothing(*keepAlive, family.lab);
    std::printf("%s\n", Stop(*holder).c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, RemoteLabFlood, testing::Values(kIpv4, kIpv6),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// Labs of other computers whose clients together want more than the share of other
// computers, each telling what it lost (a request sent and not answered, a subscription
// ended without "try again later") apart from what the service refused or ended gently (a
// connect refused, a keep-alive connection found closed before the next request, a 503
// with "Retry-After", a subscription closed with 1013), which a client may try again.
class RemoteLabs : public RemoteLab {
protected:
    RemoteLabs() { m_logSections += "lib.socket\n"; }
    void SetUp() override {
        RemoteLab::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        std::string batch;
        for (const std::string& address : Addresses(kSecondLab, 1, kHolderFirst, kHolderAddresses, kFloodFirst, kFlood))
            batch += "addr add " + address + "/24 dev d0\n";
        ASSERT_TRUE(Ip({"-batch", m_idp.Write("addresses", batch).string()}));
    }
    void TearDown() override {
        m_labs.clear();
        RemoteLab::TearDown();
    }

    static constexpr int kSecondLab = 6, kHolderFirst = 210, kHolderAddresses = 20, kFloodFirst = 10, kFlood = 200;
    // The addresses 192.0.2.N of each (first, count) pair, comma-separated when asked.
    template <class... Ranges>
    static std::vector<std::string> Addresses(Ranges... ranges) {
        const int bounds[] = {ranges...};
        std::vector<std::string> addresses;
        for (std::size_t pair = 0; pair + 1 < sizeof...(ranges); pair += 2)
            for (int n = bounds[pair]; n < bounds[pair] + bounds[pair + 1]; ++n)
                addresses.push_back("192.0.2." + std::to_string(n));
        return addresses;
    }
    static std::string Joined(const std::vector<std::string>& addresses) {
        std::string joined;
        for (const std::string& address : addresses) joined += (joined.empty() ? "" : ",") + address;
        return joined;
    }
    // Clients of a lab (lab_mix.py) from `sources` with a Read token; ready once `ready` of
    // them were answered (0: all).
    ChildProcess& StartLab(const std::string& sources, const std::vector<std::string>& options) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(QDRM_PYTHON_SUPPORT) + "/lab_mix.py",
                                      kPrivateAddress,
                                      std::to_string(m_port),
                                      (m_pki / "ca.pem").string(),
                                      Mint("API.Read"),
                                      sources};
        argv.insert(argv.end(), options.begin(), options.end());
        return *m_labs.emplace_back(std::make_unique<ChildProcess>(argv));
    }
    // Stops the lab and gives its figures by name.
    static std::map<std::string, long> Stop(ChildProcess& lab) {
        lab.Signal(SIGUSR1);
        EXPECT_NE(lab.Wait(std::chrono::seconds(90)), -1) << lab.Output();
        std::map<std::string, long> figures;
        std::istringstream lines(lab.Output());
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("sent ")) continue;
            std::printf("%s\n", line.c_str());
            std::istringstream words(line);
            std::string name;
            long value = 0;
            while (words >> name >> value) figures[name] = value;
        }
        return figures;
    }
    // It asked, was answered, and lost nothing it sent.
    void ExpectItLostNothing(ChildProcess& lab, const char* what) {
        SCOPED_TRACE(what);
        auto figures = Stop(lab);
        ASSERT_EQ(figures.count("sent"), 1u) << lab.Output();
        EXPECT_GT(figures["answered"], 0) << lab.Output();
        EXPECT_EQ(figures["lost"], 0) << lab.Output() << "\n" << Log();
        EXPECT_EQ(figures["ended"], 0) << lab.Output();
        // A request sent again is no loss only when the service closed its connection as idle
        // (the request was on its way); one it read and then dropped is.
        std::istringstream lines(lab.Output());
        const std::string log = Log();
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("resent port ")) continue;
            const std::string closedAsIdle =
                ":" + line.substr(line.rfind(' ') + 1) + "] Closing the connection: it makes room for another, idle";
            EXPECT_NE(log.find(closedAsIdle), std::string::npos) << line << ": its connection was not closed as idle";
        }
    }
    // The tokenless flood: one connection from each of its addresses, sending nothing.
    std::unique_ptr<ConnectionFlood> StartFlood() const {
        auto flood = std::make_unique<ConnectionFlood>(kPrivateAddress, m_port);
        for (const std::string& address : Addresses(kFloodFirst, kFlood)) {
            flood->Connect(address);
            if (::testing::Test::HasFatalFailure()) return nullptr;
        }
        return flood;
    }

    std::vector<std::unique_ptr<ChildProcess>> m_labs;
};

// A busy lab of 150 keep-alive clients and 20 subscribers, past its fair part of a share that
// cannot hold it and a second known lab that connects for each request besides its own
// keep-alive clients and subscriber: for 30 s, neither loses a request it sent or a
// subscription without "try again later", and the second lab's newcomers get in.
TEST_F(RemoteLabs, ABusyLabAndASecondKnownLabLoseNothingTheySent) {
    const std::string second = "192.0.2." + std::to_string(kSecondLab);
    ASSERT_TRUE(Remote(Mint("API.Read"), "/version", second).ends_with("\n200"));
    ChildProcess& busy = StartLab(kLab, {"--keep-alive", "150", "--subscribers", "20", "--ready", "150"});
    ASSERT_TRUE(busy.WaitForOutput("ready after", std::chrono::seconds(120))) << busy.Output();
    ChildProcess& small = StartLab(second, {"--per-request", "16", "--keep-alive", "30", "--subscribers", "1"});
    ASSERT_TRUE(small.WaitForOutput("ready after", std::chrono::seconds(60))) << small.Output();
    busy.ReadAwhile(std::chrono::seconds(30));
    ExpectItLostNothing(busy, "the busy lab");
    ExpectItLostNothing(small, "the second lab");
    EXPECT_EQ(Log().find(second + ", holding"), std::string::npos) << Log();
}

// One token holder keeps 7 idle keep-alive connections on each of 20 addresses, each asking
// every 8 s: beside it, a known lab whose clients connect for each request, keep their
// connections or subscribe and reconnect at once, together more than what is left, loses
// nothing it sent over 30 s, as its own newcomers end none of its connections.
TEST_F(RemoteLabs, ALabBesideOneHolderOnTwentyAddressesLosesNothingItSent) {
    ASSERT_TRUE(Remote(Mint("API.Read"), "/version").ends_with("\n200"));
    ChildProcess& holder = StartLab(Joined(Addresses(kHolderFirst, kHolderAddresses)),
                                    {"--keep-alive", "140", "--period", "8"});
    ASSERT_TRUE(holder.WaitForOutput("ready after", std::chrono::seconds(120))) << holder.Output();
    ChildProcess& lab =
        StartLab(kLab, {"--per-request", "16", "--keep-alive", "10", "--subscribers", "20", "--ready", "20"});
    ASSERT_TRUE(lab.WaitForOutput("ready after", std::chrono::seconds(60))) << lab.Output();
    lab.ReadAwhile(std::chrono::seconds(30));
    ExpectItLostNothing(lab, "the lab");
    EXPECT_EQ(Log().find(std::string(kLab) + ", holding"), std::string::npos) << Log();
    Stop(holder);
}

// After a restart no address is known: one holder takes the whole share of other computers
// with keep-alive connections that each ask every 8 s. A second lab with a valid token,
// known before the restart, has its first request answered within 10 s all the same (the
// holder's connections idle for a few seconds close while it is refused) and then loses
// nothing; nor do the two labs beside a tokenless flood from 200 addresses.
TEST_F(RemoteLabs, AfterARestartALabGetsInBesideAHolderOfTheWholeShare) {
    const std::string second = "192.0.2." + std::to_string(kSecondLab);
    ASSERT_TRUE(Remote(Mint("API.Read"), "/version", second).ends_with("\n200"));
    ASSERT_NO_FATAL_FAILURE(RestartService());
    ASSERT_TRUE(Eventually([&] { return Remote(Mint("API.Read"), "/version", kLab).ends_with("\n200"); })) << Log();
    const std::string share =
        std::to_string(http::AdmissionLimits::FromDescriptorLimit(1 << 20).WithinMemory(http::kMemoryBudget).remote);
    ChildProcess& holder = StartLab(kLab, {"--keep-alive", "170", "--period", "8", "--ready", share});
    ASSERT_TRUE(holder.WaitForOutput("ready after", std::chrono::seconds(120))) << holder.Output();
    ChildProcess& lab = StartLab(second, {"--per-request", "8", "--keep-alive", "10"});
    ASSERT_TRUE(lab.WaitForOutput("first after ", std::chrono::seconds(60))) << lab.Output();
    const std::string& out = lab.Output();
    const double first = std::stod(out.substr(out.find("first after ") + 12));
    EXPECT_LE(first, 10.0) << out;
    ASSERT_TRUE(lab.WaitForOutput("ready after", std::chrono::seconds(60))) << lab.Output();
    lab.ReadAwhile(std::chrono::seconds(15));
    auto flood = StartFlood();
    ASSERT_TRUE(flood);
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
        flood->Reopen();
        lab.ReadAwhile(std::chrono::milliseconds(100));
    }
    ExpectItLostNothing(lab, "the second lab");
    ExpectItLostNothing(holder, "the holder");
}

// Work whose connection the service ends, as the organisation that issued its token was
// removed, stops with it, as it does when its client leaves: a REST script, and a batch
// over a WebSocket.
TEST_F(RemoteLab, WorkStopsWhenTheRemovalOfItsOrganisationEndsItsConnection) {
    const auto removeTheOrganisation = [&] {
        EXPECT_EQ(JsonRpc(R"({"jsonrpc":"2.0","id":2,"method":"qdrm_authentication","params":["remove","org-a"]})"),
                  R"({"jsonrpc":"2.0","id":2,"result":true})");
    };
    {
        SCOPED_TRACE("REST command script");
        ExpectItsWorkStopsWithItsConnection(CommandScript(Mint("API.Read API.Write")), "\n000", removeTheOrganisation);
    }
    ASSERT_EQ(JsonRpc(R"({"jsonrpc":"2.0","id":1,"method":"qdrm_authentication","params":["add","org-a",")" +
                      m_provider->OpenIdUrl("org-a") + "\"]}"),
              R"({"jsonrpc":"2.0","id":1,"result":true})");
    {
        SCOPED_TRACE("WebSocket batch");
        ExpectItsWorkStopsWithItsConnection(WebSocketBatch(Mint("API.Read API.Write")), "ended", removeTheOrganisation);
    }
}

// Likewise when the certificate goes and with it every connection of another computer.
TEST_F(RemoteLab, AScriptStopsWhenTheRemovalOfTheCertificateEndsItsConnection) {
    ExpectItsWorkStopsWithItsConnection(CommandScript(Mint("API.Read API.Write")), "\n000", [&] {
        EXPECT_EQ(CurlRequest(m_port, "DELETE", "/api/v1/certificate").status, 200);
    });
}

// Headers that announce large bodies to routes their tokens may not use are refused at once,
// before the bodies; bodies of other computers' clients take no more than their part of the
// memory the connections share. This computer's long script is answered whole meanwhile.
TEST_F(RemoteLab, BodiesOfOtherComputersLeaveThisComputersScriptItsMemory) {
    // Each beep of hub 1 answers about a kilobyte.
    std::string reply;
    for (int i = 0; i < 8; ++i) reply += std::string(i ? " | " : "") + std::string(120, static_cast<char>('a' + i));
    ASSERT_EQ(Tell("hub 1 fault reply beep 7 = " + reply), "ok");

    const std::string none = Mint(""), reader = Mint("API.Read"), writer = Mint("API.Read API.Write");
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/held_bodies.py",
                                  kPrivateAddress, std::to_string(m_port), (m_pki / "ca.pem").string(), kLab};
    // Two tokens without a scope announce firmware files, eight Read tokens settings.
    for (int i = 0; i < 2; ++i) argv.push_back(none + ",/api/v1/firmware/files/x,16000000,0");
    for (int i = 0; i < 8; ++i) argv.push_back(reader + ",/api/v1/config,4000000,0");
    // Nine Write tokens announce settings bodies of 4 MB, more than all connections may
    // hold, and send nothing; eight more send nearly 4 MB each and never end them.
    for (int i = 0; i < 9; ++i) argv.push_back(writer + ",/api/v1/config,4000000,0");
    for (int i = 0; i < 8; ++i) argv.push_back(writer + ",/api/v1/config,4000000,3900000");
    m_bodies = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(m_bodies->WaitForOutput("held\n", std::chrono::seconds(120))) << m_bodies->Output();
    const std::string& held = m_bodies->Output();
    for (int n = 0; n < 10; ++n) EXPECT_NE(held.find("answer " + std::to_string(n) + " 401\n"), std::string::npos) << held;
    // A body takes memory as it comes, not as announced: those that sent nothing wait.
    for (int n = 10; n < 19; ++n) EXPECT_NE(held.find("waiting " + std::to_string(n) + "\n"), std::string::npos) << held;
    // Of those that sent, the ones the memory held room for still wait; the others were
    // told it has none.
    for (int n = 19; n < 27; ++n) {
        const std::string number = std::to_string(n);
        EXPECT_TRUE(held.find("waiting " + number + "\n") != std::string::npos ||
                    held.find("answer " + number + " 503\n") != std::string::npos)
            << held;
    }

    constexpr std::size_t kLines = 900;
    std::string script;
    for (std::size_t i = 0; i < kLines; ++i) script += "beep 7\n";
    const CurlReply answer =
        CurlRequest(m_port, "POST", "/api/v1/hubs/SIM00001/command", script, {"Content-Type: text/plain"});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Count(answer.body, ">> beep 7\n"), kLines);
    EXPECT_EQ(answer.body.find("Not run"), std::string::npos)
        << answer.body.substr(answer.body.size() - std::min<std::size_t>(answer.body.size(), 300));
}

// A refusal that comes before the body reaches a client that sends the body whole before it
// reads (python's http.client), over TLS: a Read token on a route that needs Write, a body
// over the limit, and one the memory has no room for while other bodies hold it.
TEST_F(RemoteLab, ARefusalBeforeTheBodyReachesAClientThatSendsItWhole) {
    const std::string reader = Mint("API.Read"), writer = Mint("API.Read API.Write");
    const auto post = [&](const std::string& token, const std::string& length) {
        return ChildProcess::OutputOf({"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/post_whole.py",
                                       "https://192.0.2.1:" + std::to_string(m_port) + "/api/v1/hubs/SIM00001/command",
                                       (m_pki / "ca.pem").string(), kLab, length, "Authorization: Bearer " + token,
                                       "Content-Type: text/plain"},
                                      std::chrono::seconds(120));
    };
    for (const char* length : {"2000000", "4000000"}) {
        const std::string scope = post(reader, length);
        EXPECT_TRUE(scope.starts_with("401 ")) << length << ": " << scope;
        EXPECT_NE(scope.find("Requires scope API.Write"), std::string::npos) << scope;
    }
    EXPECT_EQ(post(writer, "5000000"), "413 The request body is larger than 4194304 bytes");

    // Six settings bodies of 4 MB, all but sent, hold all but a megabyte of what other
    // computers' clients may hold.
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/held_bodies.py",
                                  kPrivateAddress, std::to_string(m_port), (m_pki / "ca.pem").string(), kLab};
    for (int i = 0; i < 6; ++i) argv.push_back(writer + ",/api/v1/config,4000000,3900000");
    m_bodies = std::make_unique<ChildProcess>(argv);
    ASSERT_TRUE(m_bodies->WaitForOutput("held\n", std::chrono::seconds(120))) << m_bodies->Output();
    for (int n = 0; n < 6; ++n)
        ASSERT_NE(m_bodies->Output().find("waiting " + std::to_string(n) + "\n"), std::string::npos)
            << m_bodies->Output();
    for (const char* length : {"2000000", "4000000"})
        EXPECT_EQ(post(writer, length), "503 The service has no memory to spare for the request body") << length;
}

// As many clients as other computers may hold, each with a Read token, pipeline batches of
// a hundred calls and read none of the answers (over HTTP, qdrm_discover; over a WebSocket,
// qdrm_apiversion): the replies of a batch count against the memory the connections share
// from the first until the answer is queued, its text and compressed form as they are
// made, so that the service stays under 100 MB (95.4 MiB), wave after wave: what a wave
// took goes back when it has left, and the next finds the service as the first did.
class RemoteLabWaves : public RemoteLab, public testing::WithParamInterface<const char*> {};

TEST_P(RemoteLabWaves, ClientsThatNeverReadTheirBatchesKeepTheServiceUnderAHundredMegabytes) {
    if (kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    // As many as other computers may hold at once, which the memory bounds.
    const std::string share = std::to_string(
        http::AdmissionLimits::FromDescriptorLimit(1 << 20).WithinMemory(http::kMemoryBudget).remote);
    std::vector<std::string> argv{"/usr/bin/python3", std::string(QDRM_PYTHON_SUPPORT) + "/flood.py", GetParam(),
                                  kPrivateAddress,    std::to_string(m_port), (m_pki / "ca.pem").string(),
                                  Mint("API.Read"),   share};
    for (int n = 40; n < 70; ++n) {
        argv.push_back("192.0.2." + std::to_string(n));
        ASSERT_TRUE(Ip({"addr", "add", argv.back() + "/24", "dev", "d0"}));
    }
    const pid_t pid = m_service->Pid();
    const double idle = ResidentMiB(pid);
    ResetPeakResident(pid);
    // Three waves: a fresh service's peak climbed 71, 92, 98 MiB wave after wave, and each
    // wave's return to about the idle size shows that the next starts as the first did.
    for (int wave = 1; wave <= 3; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        const auto start = std::chrono::steady_clock::now();
        const auto since = [&start] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        ChildProcess flood(argv);
        ASSERT_TRUE(flood.WaitForOutput("held ", std::chrono::seconds(300))) << flood.Output();
        const double held = since();
        // The service answers until every client's answers wait unwritten, and then idles:
        // a second in which it took no more than two clock ticks (20 ms) of CPU time in each
        // fifth, where answering takes all of a core.
        double cpu = CpuMs(pid);
        int quiet = 0;
        for (int tick = 0; tick < 1500 && quiet < 5; ++tick) {
            ::usleep(200'000);
            const double now = CpuMs(pid);
            quiet = now - cpu <= 20 ? quiet + 1 : 0;
            cpu = now;
        }
        const double answered = since();
        const double peak = PeakResidentMiB(pid);
        flood.Signal(SIGUSR1);
        EXPECT_TRUE(flood.WaitForOutput("closed", std::chrono::seconds(60))) << flood.Output();
        EXPECT_EQ(flood.Output().rfind("held " + share + "\n", 0), 0u) << flood.Output();
        EXPECT_EQ(quiet, 5) << "the service never went quiet";
        EXPECT_LT(peak, 95.4);
        EXPECT_NE(flood.Wait(std::chrono::seconds(30)), -1);
        // What the wave took goes back once it has left (the trim), so that the next wave
        // starts where the first did: the allocator keeps some 15 MiB, not a wave's 35 to 45
        // that it kept when every thread had an arena of its own.
        double resident = ResidentMiB(pid);
        EXPECT_TRUE(Eventually([&] { return (resident = ResidentMiB(pid)) < idle + 24; }, std::chrono::seconds(30)))
            << "resident " << resident << " MiB after the wave, " << idle << " MiB before the first";
        std::printf("wave %d: held after %.1f s, quiet after %.1f s, back after %.1f s: peak %.1f MiB, "
                    "back to %.1f MiB (%.1f MiB before the first)\n",
                    wave, held, answered, since(), peak, resident, idle);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteLabWaves, testing::Values("batches", "websocket-batches"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "batches" ? "Http" : "WebSocket";
                         });

}  // namespace
}  // namespace qdrm::test
