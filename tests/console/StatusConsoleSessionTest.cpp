// The telnet half of the status console: negotiation, window sizes, key decoding, the
// answer to a browser, output held for a slow client, and the listener.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "ConsoleClient.h"
#include "Eventually.h"
#include "NoFreeDescriptors.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/console/StatusConsoleServer.h"
#include "qdrmlib/console/StatusConsoleSession.h"
#include "qdrmlib/json/ValueCopy.h"

namespace {

using namespace qdrm::lib;
using namespace qdrm::test;
using namespace std::chrono_literals;

const std::string kNegotiation = "\xFF\xFC\x01\xFF\xFE\x01\xFF\xFB\x03\xFF\xFD\x1F";
const std::string kWillNaws = "\xFF\xFB\x1F";

std::string Naws(int width, int height) {
    std::string bytes = "\xFF\xFA\x1F";
    for (const int value : {width >> 8, width & 0xFF, height >> 8, height & 0xFF}) {
        bytes.push_back(static_cast<char>(value));
        if (value == 0xFF) bytes.push_back('\xFF');
    }
    return bytes + "\xFF\xF0";
}

// The most a TCP socket's send buffer may hold here, the system growing it or a program
// asking; 0 when unknown.
std::size_t LargestSendBuffer() {
    std::size_t largest = 0;
    for (const char* file : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/core/wmem_max"}) {
        std::ifstream text(file);
        std::size_t value = 0;
        // tcp_wmem holds the least, the first and the most; wmem_max one figure.
        while (text >> value) largest = std::max(largest, value);
    }
    return largest;
}

// Writes down every callback; each pass draws "page N" and `m_extra`.
class RecordingSession : public StatusConsoleSession {
public:
    using StatusConsoleSession::StatusConsoleSession;
    ~RecordingSession() override {
        if (m_onEnd) m_onEnd(Events());
    }

    void Update() override {
        std::lock_guard lock(m_mutex);
        Write("page %d", ++m_updates);
        Append(m_extra);
    }
    void OnReceived(std::string_view text) override { Note("text:" + std::string(text)); }
    void OnKeyFunction(FunctionKey key) override { Note("F" + std::to_string(static_cast<int>(key))); }
    void OnKeyUp(bool ss3) override { Note(ss3 ? "up-ss3" : "up"); }
    void OnKeyDown(bool ss3) override { Note(ss3 ? "down-ss3" : "down"); }
    void OnKeyLeft(bool ss3) override { Note(ss3 ? "left-ss3" : "left"); }
    void OnKeyRight(bool ss3) override { Note(ss3 ? "right-ss3" : "right"); }
    void OnKeyHome() override { Note("home"); }
    void OnKeyEnd() override { Note("end"); }
    void OnKeyPgUp() override { Note("pgup"); }
    void OnKeyPgDown() override { Note("pgdown"); }
    void OnWindowSizeChanged(int width, int height) override {
        Note("size:" + std::to_string(width) + "x" + std::to_string(height));
    }

    std::vector<std::string> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> TakeEvents() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    int Updates() {
        std::lock_guard lock(m_mutex);
        return m_updates;
    }
    std::pair<int, int> WindowSize() const { return {m_windowWidth, m_windowHeight}; }
    void SetProcessEscapes(bool on) { m_processEscapes = on; }

    std::string m_extra;
    // Told the session's events when it ends.
    std::function<void(std::vector<std::string>)> m_onEnd;

private:
    void Note(std::string event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_events;
    int m_updates = 0;
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::m_settingsPath = m_folder.Path();
        Settings::CreateOnce();
        CapturingAppender::Instance().Clear();
    }
    void TearDown() override {
        m_session.reset();
        if (m_peer >= 0) ::close(m_peer);
        m_server.reset();
        Settings::Destroy();
        Settings::m_settingsPath.clear();
    }

    // A server for the sessions made here by hand (their passes are the test's).
    StatusConsoleServer& Server() {
        if (!m_server) m_server = std::make_unique<StatusConsoleServer>(0, nullptr);
        return *m_server;
    }
    // A session on one end of a socket pair; the test holds the other end.
    RecordingSession& Open() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        m_session.reset();
        if (m_peer >= 0) ::close(m_peer);
        m_peer = pair[1];
        m_session = std::make_unique<RecordingSession>(pair[0], Server());
        return *m_session;
    }
    // What the session has sent so far.
    std::string Sent() {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        return bytes;
    }
    // Sends `bytes` as the client and runs one pass.
    void Pass(std::string_view bytes) {
        ASSERT_EQ(::send(m_peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(m_session->Process());
    }
    // A session whose client has answered the negotiation.
    RecordingSession& Negotiated() {
        RecordingSession& session = Open();
        EXPECT_TRUE(session.ProcessInput("\xFF\xFD\x03"));
        Sent();
        return session;
    }
    static void SaveSize(int width, int height) {
        Settings::Instance()->Set("console-width", std::int32_t{width});
        Settings::Instance()->Set("console-height", std::int32_t{height});
    }
    static std::pair<int, int> SavedSize() {
        const auto width = Settings::Instance()->Get("console-width");
        const auto height = Settings::Instance()->Get("console-height");
        if (!width->IsInt() || !height->IsInt()) return {0, 0};
        return {width->GetInt(), height->GetInt()};
    }

    TempFolder m_folder;
    std::unique_ptr<StatusConsoleServer> m_server;
    std::unique_ptr<RecordingSession> m_session;
    int m_peer = -1;
};

TEST_F(SessionTest, OffersItsOptionsAsksForTheSavedSizeAndHidesTheCursorInTheFirstPass) {
    Open();
    EXPECT_EQ(Sent(), kNegotiation);

    SaveSize(120, 40);
    RecordingSession& session = Open();
    EXPECT_EQ(Sent(), kNegotiation + "\033[8;40;120t");
    EXPECT_TRUE(session.Process());
    EXPECT_EQ(Sent(), "\033[?25lpage 1");
}

TEST_F(SessionTest, DropsTheFirstSizeReportPassesTheAnswerToItsResizeUnsavedAndSavesTheUsersChoice) {
    RecordingSession& session = Open();
    Sent();
    ASSERT_TRUE(session.ProcessInput(kWillNaws));
    EXPECT_EQ(Sent(), "\033[8;60;160t");

    session.ProcessInput(Naws(80, 24));
    EXPECT_TRUE(session.Events().empty());
    EXPECT_EQ(session.WindowSize(), std::make_pair(80, 24));

    session.ProcessInput(Naws(120, 40));
    EXPECT_EQ(session.TakeEvents(), std::vector<std::string>{"size:120x40"});
    EXPECT_EQ(SavedSize(), std::make_pair(0, 0));

    session.ProcessInput(Naws(100, 30));
    EXPECT_EQ(session.TakeEvents(), std::vector<std::string>{"size:100x30"});
    EXPECT_EQ(SavedSize(), std::make_pair(100, 30));
}

TEST_F(SessionTest, ASizeReportSplitOverReadsWaitsForItsEndAndReadsDoubled255AsOne) {
    RecordingSession& session = Open();
    session.ProcessInput(kWillNaws + Naws(80, 24));  // the dropped first report
    const std::string report = Naws(255, 0x1FF);
    ASSERT_EQ(report.size(), 11u);  // both 255 bytes doubled
    for (std::size_t cut : {1, 3, 4, 7, 9, 10}) {
        session.TakeEvents();
        session.ProcessInput(report.substr(0, cut));
        EXPECT_TRUE(session.Events().empty()) << cut;
        session.ProcessInput(report.substr(cut) + "x");
        EXPECT_EQ(session.TakeEvents(), (std::vector<std::string>{"size:255x511", "text:x"})) << cut;
    }
}

// Size bytes are often 0, and a read may end right after one.
TEST_F(SessionTest, ASizeReportReadInPiecesEndingAfterAZeroByteIsKept) {
    const std::string report = Naws(80, 24);
    for (std::size_t cut = 1; cut < report.size(); ++cut) {
        if (report[cut - 1] != '\0') continue;
        RecordingSession& session = Negotiated();
        session.ProcessInput(kWillNaws + Naws(1, 1));  // the dropped first report
        Pass(report.substr(0, cut));
        Pass(report.substr(cut) + "x");
        EXPECT_EQ(session.Events(), (std::vector<std::string>{"size:80x24", "text:x"})) << cut;
    }
}

// Telnet sends a bare carriage return as CR NUL; that NUL alone is no text.
TEST_F(SessionTest, TheNulOfACarriageReturnIsDroppedEvenInTheNextRead) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> events;
    };
    for (const Case& c : std::vector<Case>{
             {{std::string("\r\0", 2)}, {"text:\r"}},
             {{"\r", std::string("\0a", 2)}, {"text:\r", "text:a"}},
             {{"\r\n"}, {"text:\r", "text:\n"}},
             {{std::string("a\0b", 3)}, {"text:a", std::string("text:\0", 6), "text:b"}},
             {{std::string("\r\0\0", 3)}, {"text:\r", std::string("text:\0", 6)}},
         }) {
        RecordingSession& session = Negotiated();
        for (const std::string& read : c.reads) Pass(read);
        EXPECT_EQ(session.Events(), c.events) << c.reads.front();
    }
}

TEST_F(SessionTest, SavesAndAsksForWindowSizesOnlyWithinBounds) {
    for (const auto& [reported, saved] : std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>>{
             {{1, 1}, {20, 5}}, {{0xFFFF, 0xFFFF}, {500, 200}}, {{100, 30}, {100, 30}}}) {
        RecordingSession& session = Open();
        session.ProcessInput(kWillNaws + Naws(80, 24) + Naws(120, 40));
        session.TakeEvents();
        session.ProcessInput(Naws(reported.first, reported.second));
        // The session itself follows the terminal as it is.
        EXPECT_EQ(session.WindowSize(), reported);
        EXPECT_EQ(SavedSize(), saved) << reported.first << "x" << reported.second;
    }
    // A settings file written otherwise.
    SaveSize(10000, 1);
    RecordingSession& session = Open();
    EXPECT_EQ(Sent(), kNegotiation + "\033[8;5;500t");
    session.ProcessInput(kWillNaws);
    EXPECT_EQ(Sent(), "\033[8;5;500t");
}

TEST_F(SessionTest, ACommandCutAtTheEndOfAReadIsFinishedByTheNextAndAnEndlessOneIsDropped) {
    RecordingSession& session = Open();
    session.ProcessInput("\xFF\xFB\x03" "a\xFF");
    EXPECT_EQ(session.TakeEvents(), std::vector<std::string>{"text:a"});
    session.ProcessInput("\xFB");
    session.ProcessInput("\x1F" "b");
    EXPECT_EQ(session.TakeEvents(), std::vector<std::string>{"text:b"});
    EXPECT_EQ(Sent().substr(kNegotiation.size()), "\033[8;60;160t");

    // A subnegotiation longer than any the console knows is not kept.
    session.ProcessInput("\xFF\xFA\x18" + std::string(StatusConsoleSession::kMaxPendingCommand, 'q'));
    session.ProcessInput("c");
    EXPECT_EQ(session.TakeEvents(), std::vector<std::string>{"text:c"});
}

struct KeyCase {
    std::string bytes;
    std::vector<std::string> events;
};
// Named by its bytes: printed whole, the case would show its strings' addresses, and its
// test's name would change from one build to the next.
void PrintTo(const KeyCase& key, std::ostream* out) { *out << ::testing::PrintToString(key.bytes); }

class KeyDecoding : public SessionTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyDecoding, TurnsBytesIntoKeysAndText) {
    RecordingSession& session = Negotiated();
    session.ProcessInput(GetParam().bytes);
    EXPECT_EQ(session.Events(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Session, KeyDecoding,
    ::testing::Values(KeyCase{"\033[A\033[B\033[C\033[D", {"up", "down", "right", "left"}},
                      KeyCase{"\033OA\033OB\033OC\033OD", {"up-ss3", "down-ss3", "right-ss3", "left-ss3"}},
                      KeyCase{"\033[1~\033[H\033[7~\033[4~\033[F\033[8~", {"home", "home", "home", "end", "end", "end"}},
                      KeyCase{"\033[5~\033[6~", {"pgup", "pgdown"}},
                      KeyCase{"\033[11~\033[15~\033[17~\033[21~\033[23~\033[24~", {"F1", "F5", "F6", "F10", "F11", "F12"}},
                      KeyCase{"\033[16~\033[22~\033[25~x", {"text:x"}},
                      KeyCase{"\033[Zy", {"text:y"}},
                      KeyCase{"\033", {"text:\033"}},
                      KeyCase{"ab\r", {"text:a", "text:b", "text:\r"}},
                      KeyCase{"\033[15~o", {"F5", "text:o"}},
                      KeyCase{"a\xFF\xFF" "b", {"text:a", "text:\xFF", "text:b"}},
                      KeyCase{"\xFF\xF1q", {"text:q"}}));

TEST_F(SessionTest, WithoutEscapeDecodingSequencesArriveWholeAsText) {
    RecordingSession& session = Negotiated();
    session.SetProcessEscapes(false);
    session.ProcessInput("\033[A\x7F\033");
    EXPECT_EQ(session.Events(), (std::vector<std::string>{"text:\033[A", "text:\x7F", "text:\033"}));
}

TEST_F(SessionTest, KeysCountOnlyOnceTheClientHasAnsweredTheNegotiation) {
    RecordingSession& session = Open();
    session.ProcessInput("o\033[B ");
    EXPECT_TRUE(session.Events().empty());
    session.ProcessInput("\xFF\xFC\x01" "o");
    EXPECT_EQ(session.Events(), std::vector<std::string>{"text:o"});
}

TEST_F(SessionTest, AClientThatReadsNothingGetsNoNewPageUntilItHasTakenTheLastOne) {
    RecordingSession& session = Open();
    const int small = 4096;
    ::setsockopt(m_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    session.m_extra.assign(4 * 1024 * 1024, '#');
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(session.Process());
    // The first page did not fit: no pass drew another.
    EXPECT_EQ(session.Updates(), 1);
    std::size_t received = 0;
    EXPECT_TRUE(Eventually([&] {
        received += Sent().size();
        session.Process();
        return session.Updates() > 1;
    }));
    EXPECT_GE(received + Sent().size(), session.m_extra.size());
}

// The listener with sessions of its own.
class ServerTest : public SessionTest {
protected:
    // The log's sink joins the log before the pool's workers write to it.
    CapturingAppender& m_log = CapturingAppender::Instance();
    // The timers that end an episode of failures once accepting went quiet.
    qdrm::test::ScopedJobPool m_pool;

    void Start(StatusConsoleTiming timing = {}) {
        m_server = std::make_unique<StatusConsoleServer>(
            0,
            [this](int socket, StatusConsoleServer& server) {
                auto session = std::make_unique<RecordingSession>(socket, server);
                session->m_extra = m_pageExtra;
                {
                    std::lock_guard lock(m_mutex);
                    m_made.push_back(session.get());
                }
                session->m_onEnd = [this, made = session.get()](std::vector<std::string> events) {
                    std::lock_guard lock(m_mutex);
                    m_ended.push_back(std::move(events));
                    std::replace(m_made.begin(), m_made.end(), made, static_cast<RecordingSession*>(nullptr));
                };
                return session;
            },
            timing);
        ASSERT_TRUE(Eventually([&] { return m_server->GetListeningPort() != 0; }));
    }
    std::uint16_t Port() const { return m_server->GetListeningPort(); }
    // A plain TCP client that has its first page.
    std::unique_ptr<ConsoleClient> Viewer() {
        auto client = std::make_unique<ConsoleClient>(Port());
        EXPECT_TRUE(client->WaitFor("page 1"));
        return client;
    }
    // A client whose session has taken its answer to the negotiation.
    std::unique_ptr<ConsoleClient> Negotiating() {
        std::size_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            index = m_made.size();
        }
        auto client = std::make_unique<ConsoleClient>(Port());
        client->Send("\xFF\xFD\x03k");
        EXPECT_TRUE(Eventually([&] { return SessionHadText(index); }));
        return client;
    }
    // Whether the session made `index`-th has had text from its client.
    bool SessionHadText(std::size_t index) {
        std::lock_guard lock(m_mutex);
        if (index >= m_made.size() || !m_made[index]) return false;
        for (const std::string& event : m_made[index]->Events())
            if (event.starts_with("text:")) return true;
        return false;
    }
    // The passes of the first session made, while it lives.
    int FirstSessionsPasses() {
        std::lock_guard lock(m_mutex);
        return m_made.empty() || !m_made.front() ? 0 : m_made.front()->Updates();
    }

    // What every session's page carries beyond its number.
    std::string m_pageExtra;
    std::mutex m_mutex;
    // The events of every session that ended.
    std::vector<std::vector<std::string>> m_ended;
    // Every session made, in order; null once ended.
    std::vector<RecordingSession*> m_made;
};

TEST_F(ServerTest, AnswersABrowsersGetAndClosesTheConnection) {
    Start();
    ConsoleClient client(Port());
    client.Send("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(client.WaitForClose());
    // The session speaks first: on a loaded machine its first output may come before the
    // request is read, so only the start and the end are fixed.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
        "Content-Length: 39\r\n\r\nQuendariumApiService Telnet Interface\r\n";
    const std::string received = client.Received();
    EXPECT_EQ(received.rfind(kNegotiation, 0), 0u) << received;
    ASSERT_GE(received.size(), answer.size()) << received;
    EXPECT_EQ(received.substr(received.size() - answer.size()), answer) << received;
    EXPECT_TRUE(Eventually([&] { return m_server->GetSessionCount() == 0; }));
}

TEST_F(ServerTest, DropsAnyOtherHttpRequestWithoutTakingItsBytesAsKeys) {
    Start();
    for (const char* request : {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\no l", "GET http://x/ HTTP/1.1\r\n\r\n",
                                "OPTIONS * HTTP/1.1\r\n\r\n"}) {
        ConsoleClient client(Port());
        client.Send(request);
        ASSERT_TRUE(client.WaitForClose()) << request;
        EXPECT_EQ(client.Received().find("HTTP/"), std::string::npos) << request;
    }
    ASSERT_TRUE(Eventually([&] { return m_server->GetSessionCount() == 0; }));
    std::lock_guard lock(m_mutex);
    ASSERT_EQ(m_ended.size(), 3u);
    for (const auto& events : m_ended) EXPECT_TRUE(events.empty());
}

TEST_F(ServerTest, RunsPassesForEverySessionAndForgetsClosedOnes) {
    Start();
    ConsoleClient first(Port());
    ConsoleClient second(Port());
    ASSERT_TRUE(first.WaitFor("page 3"));
    ASSERT_TRUE(second.WaitFor("page 3"));
    EXPECT_EQ(m_server->GetSessionCount(), 2u);
    first.Close();
    EXPECT_TRUE(Eventually([&] { return m_server->GetSessionCount() == 1; }));
    ASSERT_TRUE(second.WaitFor("page 10"));
}

TEST_F(ServerTest, AClientsCloseEndsItsSession) {
    Start();
    ConsoleClient client(Port());
    ASSERT_TRUE(client.WaitFor("page 2"));
    client.HalfClose();
    EXPECT_TRUE(client.WaitForClose());
    EXPECT_TRUE(Eventually([&] { return m_server->GetSessionCount() == 0; }));
}

TEST_F(ServerTest, AClientThatTakesNoOutputForThePeerTimeOutIsEnded) {
    StatusConsoleTiming timing;
    timing.m_peerTimeout = 300ms;
    // A page larger than both ends' socket buffers together: the client's is fixed small,
    // the server's grows at most to the system's limit. Copying pages is slow under
    // ThreadSanitizer, so the page is no larger than that needs.
    const int receiveBuffer = 64 * 1024;
    const std::size_t sendLimit = LargestSendBuffer();
    ASSERT_GT(sendLimit, 0u);
    m_pageExtra.assign(2 * sendLimit + 1024 * 1024, '#');
    Start(timing);
    ConsoleClient silent(Port(), receiveBuffer);
    ASSERT_TRUE(silent.Connected());
    // The session is made, draws a page the client never takes and ends on its own; both
    // copy the page, which on a loaded machine may take seconds.
    const auto ended = [&] {
        std::lock_guard lock(m_mutex);
        return m_ended.size();
    };
    EXPECT_TRUE(Eventually([&] { return ended() == 1 && m_server->GetSessionCount() == 0; }, 60s))
        << ended() << " sessions ended, " << m_server->GetSessionCount() << " open";
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_made, std::vector<RecordingSession*>{nullptr});
}

TEST_F(ServerTest, AtTheCapTheOldestSessionThatNeverNegotiatedMakesRoom) {
    StatusConsoleTiming timing;
    timing.m_maxSessions = 3;
    timing.m_negotiationGrace = 0ms;
    Start(timing);
    auto first = Viewer();
    auto second = Viewer();
    auto telnet = Negotiating();

    ConsoleClient newcomer(Port());
    EXPECT_TRUE(newcomer.WaitFor(kNegotiation));
    EXPECT_TRUE(first->WaitForClose());
    EXPECT_TRUE(Eventually([&] { return m_server->GetSessionCount() == 3; }));
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_ended.size(), 1u);
}

TEST_F(ServerTest, AtTheCapWithNoSessionToEndTheNewcomerIsRefusedWithOneLine) {
    StatusConsoleTiming timing;
    timing.m_maxSessions = 2;
    timing.m_negotiationGrace = std::chrono::hours(1);
    Start(timing);
    // A plain TCP viewer still in its grace, and a telnet client.
    auto viewer = Viewer();
    auto telnet = Negotiating();

    ConsoleClient newcomer(Port());
    EXPECT_TRUE(newcomer.WaitForClose());
    EXPECT_EQ(newcomer.Received(), "The status console has too many sessions open; try again later.\r\n");
    EXPECT_EQ(m_server->GetSessionCount(), 2u);
    std::lock_guard lock(m_mutex);
    EXPECT_TRUE(m_ended.empty());
}

// The process runs out of descriptors while a client waits to be accepted.
TEST_F(ServerTest, AcceptingPausesWhileAcceptsFailAndTheFailureIsLoggedOnce) {
    if (qdrm::test::NoFreeDescriptors::kTypeChecksNeedADescriptor)
        GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a free descriptor for its type checks";
    StatusConsoleTiming timing;
    timing.m_pass = 2ms;
    // Past the longest pause between accepts (a second), however slowly a loaded machine
    // runs the test: a shorter quiet time ends the episode between two failed accepts.
    timing.m_quietEpisode = 3s;
    Start(timing);
    ConsoleClient viewer(Port());
    ASSERT_TRUE(viewer.WaitFor("page 2"));
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Port());

    int attempts = 0;
    int passes = 0;
    {
        const qdrm::test::NoFreeDescriptors noneFree;
        ASSERT_TRUE(noneFree.Lowered());
        CapturingAppender::Instance().Clear();
        const int first = FirstSessionsPasses();
        ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(Eventually([&] {
            return !CapturingAppender::Instance().Matching("Too many open files").empty() &&
                   FirstSessionsPasses() >= first + 64;
        }));
        attempts = static_cast<int>(CapturingAppender::Instance().Matching("Looking for new connections").size());
        passes = FirstSessionsPasses() - first;
    }
    // A spinning listener tries to accept once a pass; this one waits longer each time.
    EXPECT_LT(attempts * 4, passes) << attempts << " accepts in " << passes << " passes";
    EXPECT_EQ(CapturingAppender::Instance().Matching("accept failed with error: Too many open files").size(), 1u);

    // With descriptors to spare the waiting client is served.
    std::string received;
    EXPECT_TRUE(Eventually([&] {
        char buffer[256];
        const ssize_t n = ::recv(waiting, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        return received.size() >= kNegotiation.size();
    }));
    ::close(waiting);
    EXPECT_EQ(received.substr(0, kNegotiation.size()), kNegotiation);
    EXPECT_TRUE(Eventually([&] { return !CapturingAppender::Instance().Matching("accept failed with error: over, after ").empty(); }));
    EXPECT_EQ(CapturingAppender::Instance().Matching("accept failed with error: over, after ").size(), 1u);
}

// A taken port is named with its address once, however often binding is tried again,
// and again when the bind succeeds; meanwhile the server can be shut down.
TEST_F(ServerTest, ASecondServerOnATakenPortNamesItOnceRetriesAndSaysWhenItListens) {
    StatusConsoleTiming timing;
    timing.m_bindRetry = 20ms;
    Start(timing);
    const std::uint16_t port = Port();
    const std::string taken = "Status console: bind: Address already in use (127.0.0.1 port " + std::to_string(port) + ")";
    const auto tries = [&] {
        return CapturingAppender::Instance().Matching("Binding port " + std::to_string(port) + " again in 20 ms").size();
    };
    auto second = std::make_unique<StatusConsoleServer>(port, nullptr, timing);
    EXPECT_TRUE(Eventually([&] { return tries() >= 3; }));
    EXPECT_EQ(CapturingAppender::Instance().Matching(taken).size(), 1u);
    EXPECT_EQ(second->GetListeningPort(), 0);
    second.reset();
    ConsoleClient client(port);
    EXPECT_TRUE(client.WaitFor(kNegotiation));

    // Once the port is free the next try takes it, and says so.
    second = std::make_unique<StatusConsoleServer>(port, nullptr, timing);
    EXPECT_TRUE(Eventually([&] { return CapturingAppender::Instance().Matching(taken).size() == 2; }));
    m_server.reset();
    EXPECT_TRUE(Eventually([&] { return second->GetListeningPort() == port; }));
    EXPECT_EQ(CapturingAppender::Instance().Matching(taken).size(), 2u);
    // The log reaches its sinks on a thread of its own: the line may come after the port.
    EXPECT_TRUE(Eventually([&] { return !CapturingAppender::Instance().Matching("Status console: over, after ").empty(); }));
    EXPECT_EQ(CapturingAppender::Instance().Matching("Status console: over, after ").size(), 1u);
}

}  // namespace
