// Which connections a server keeps: the caps below the descriptor limit, the room kept for
// this computer, and, once other computers fill their share, which connection makes room,
// in the order of the steps ConnectionAdmission.h lists; a table of the clients the rule
// protects against each pressure says what each may lose.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "LoopbackSocket.h"
#include "qdrmhttp/server/ConnectionAdmission.h"

namespace {

using namespace std::chrono_literals;
using qdrm::http::AdmissionLimits;
using qdrm::http::AdmissionTicket;
using qdrm::http::ConnectionAdmission;
using qdrm::test::CapturingAppender;

boost::asio::ip::address Address(const char* text) { return boost::asio::ip::make_address(text); }

using qdrm::http::Ending;

// What a connection admitted by the test is doing.
enum class Stage {
    // Sent nothing yet.
    Silent,
    // Sent its first bytes: in its TLS handshake, or sending its header without a token.
    Speaking,
    // Has a request being answered.
    Working,
    // Presented a valid token and waits for its next request.
    IdleWithToken,
    // Presented a valid token and its next request is under way.
    UnderWay,
    // Presented a valid token and subscribed to notifications.
    Subscribed,
};

bool Proven(Stage stage) { return stage != Stage::Silent && stage != Stage::Speaking; }

// Connections admitted by the test, each with the number its end is counted under. A
// connection ended closes at once, as its session does, whatever the end: its ticket goes.
struct Connections {
    explicit Connections(const AdmissionLimits& limits) : admission(std::make_shared<ConnectionAdmission>(limits)) {}

    // How a connection ended, what it was doing then, and for which newcomer.
    struct End {
        int number;
        Ending how;
        Stage stage;
        std::string newcomer;
    };

    // Admits a connection from `address` at `stage` (on `socket`, when one is given);
    // false when it was refused.
    bool Admit(const std::string& address, Stage stage = Stage::Speaking, int socket = -1) {
        newcomer = address;
        auto ticket = admission->Admit(Address(address.c_str()), socket);
        if (!ticket) return false;
        const int number = static_cast<int>(tickets.size());
        tickets.push_back(ticket);
        stages.push_back(stage);
        ticket->SetEnd([this, number](Ending how) {
            ended.push_back(number);
            ends.push_back({number, how, stages[number], newcomer});
            if (closeWhenEnded) tickets[number].reset();
        });
        if (!tickets[number]) return true;
        if (stage != Stage::Silent) ticket->Spoke();
        if (stage == Stage::Working) ticket->Working(true);
        if (Proven(stage) && stage != Stage::Working) {
            ticket->Authenticated(true, "org-a");
            ticket->Waiting(stage != Stage::UnderWay);
        }
        if (stage == Stage::Subscribed) ticket->Subscribed(true);
        return true;
    }
    // Admits `count` connections from `address` at `stage`; their numbers.
    std::vector<int> AdmitMany(const std::string& address, int count, Stage stage) {
        std::vector<int> numbers;
        for (int n = 0; n < count; ++n) {
            numbers.push_back(static_cast<int>(tickets.size()));
            EXPECT_TRUE(Admit(address, stage)) << address << " " << n;
        }
        return numbers;
    }
    // Fills the share of other computers with connections at work, from addresses that
    // are not known.
    void FillWithWorkingConnections() {
        for (int n = 1; admission->OpenRemote() < admission->Limits().remote; ++n)
            ASSERT_TRUE(Admit("203.0.113." + std::to_string(n), Stage::Working));
    }
    // The connection a newcomer from `address` (at work at once) ended: its number, -1
    // when it got in without ending one, -2 when it was refused.
    int EndedFor(const std::string& address, Stage stage = Stage::Working) {
        const std::size_t before = ended.size();
        if (!Admit(address, stage)) return -2;
        return ended.size() > before ? ended.back() : -1;
    }

    std::shared_ptr<ConnectionAdmission> admission;
    std::vector<std::shared_ptr<AdmissionTicket>> tickets;
    std::vector<Stage> stages;
    std::vector<int> ended;
    std::vector<End> ends;
    // The address of the newcomer being admitted.
    std::string newcomer;
    // An ended connection closes at once; else it stays until the test lets it go.
    bool closeWhenEnded = true;
};

// Idleness is told on a coarse clock: what happens after this happened later.
void LetTheClockTick() { std::this_thread::sleep_for(30ms); }

// 24 connections of other computers; a connection that sent nothing at once is silent, and
// one that spoke has had its time to reach a request.
AdmissionLimits ShareOf24() {
    AdmissionLimits limits = AdmissionLimits::ForConnections(40);
    limits.firstBytes = 0ns;
    limits.onItsWay = 0ns;
    return limits;
}

// The caps of the tables below: 24 connections of other computers, of which the standing
// of a known address keeps 4 on their way to a request, and all standings 12.
AdmissionLimits SmallLimits() {
    AdmissionLimits limits = ShareOf24();
    limits.knownUnproven = 4;
    return limits;
}

// A connection from `address` that presents a valid token and stays at work: its address is known.
void PresentAValidToken(Connections& connections, const std::string& address) {
    ASSERT_TRUE(connections.Admit(address, Stage::Working));
    connections.tickets.back()->Authenticated(true, "org-a");
}

// An address whose token came on a connection that has closed since: it stays known a while.
void MakeKnown(Connections& connections, const std::string& address) {
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, address));
    connections.tickets.back().reset();
}

TEST(ConnectionAdmission, LimitsLeaveRoomForTheServicesFilesAndThisComputer) {
    for (const std::size_t descriptors : {std::size_t{64}, std::size_t{256}, std::size_t{1024}, std::size_t{10240}}) {
        const AdmissionLimits limits = AdmissionLimits::FromDescriptorLimit(descriptors);
        SCOPED_TRACE(descriptors);
        EXPECT_GT(limits.total, 0u);
        EXPECT_LE(limits.total + 32, descriptors);
        EXPECT_GT(limits.remote, 0u);
        EXPECT_LT(limits.remote, limits.total);
    }
}

TEST(ConnectionAdmission, AnIpv6SubscriberCountsAsOneAddress) {
    const struct {
        const char* address;
        const char* group;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
    };
    for (const auto& c : cases) EXPECT_EQ(qdrm::http::AddressGroup(Address(c.address)).to_string(), c.group) << c.address;
}

TEST(ConnectionAdmission, ABurstFromOneAddressGetsInWhileThereIsRoom) {
    CapturingAppender::Instance().Clear();
    const AdmissionLimits limits = AdmissionLimits::ForConnections(1000);
    Connections connections(limits);
    // A test farm behind one address reconnecting at once, none of it done with a request.
    for (int n = 0; n < 150; ++n) ASSERT_TRUE(connections.Admit("192.0.2.7", Stage::Silent)) << n;
    EXPECT_TRUE(connections.ended.empty());
    EXPECT_EQ(connections.admission->OpenRemote(), 150u);
    EXPECT_TRUE(CapturingAppender::Instance().Matching("to make room").empty());
}

// Once the share is full, a connection of an address that is not known that has sent
// nothing makes room first, the one silent longest; then, once none is left, the longest
// idle of those that spoke without a token, of the address that holds the most. A known
// lab's silent ones stay meanwhile.
TEST(ConnectionAdmission, WithTheShareFullTheConnectionSilentLongestMakesRoomThenTheIdlestOfTheAddressHoldingTheMost) {
    CapturingAppender::Instance().Clear();
    const AdmissionLimits limits = ShareOf24();
    ASSERT_EQ(limits.remote, 24u);
    Connections connections(limits);
    // A known lab, then two addresses of one IPv6 subscriber with 6 speaking each, another
    // computer's 4 silent, a third's 8 speaking, and the lab's own 2 silent ones.
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, "198.51.100.7"));
    const auto subscriber = connections.AdmitMany("2001:db8:1:2::1", 6, Stage::Speaking);
    connections.AdmitMany("2001:db8:1:2::2", 6, Stage::Speaking);
    const auto silent = connections.AdmitMany("192.0.2.9", 4, Stage::Silent);
    connections.AdmitMany("203.0.113.9", 3, Stage::Speaking);
    const auto labSilent = connections.AdmitMany("198.51.100.7", 2, Stage::Silent);
    connections.AdmitMany("203.0.113.9", 2, Stage::Speaking);
    ASSERT_EQ(connections.admission->OpenRemote(), limits.remote);
    LetTheClockTick();
    // The subscriber's first connections were active since; its seventh is the idlest.
    for (const int n : subscriber) connections.tickets[n]->Active();

    // This computer still has its part.
    for (int n = 0; n < 16; ++n) ASSERT_TRUE(connections.Admit("127.0.0.1", Stage::Silent));
    EXPECT_TRUE(connections.ended.empty());

    // The silent ones, oldest first, whoever's.
    for (const int n : silent) EXPECT_EQ(connections.EndedFor("192.0.2.50"), n);
    // Then the subscriber, holding the most without a token: the idlest of its second
    // address, for the lab's newcomers and others alike.
    EXPECT_EQ(connections.EndedFor("198.51.100.7"), subscriber.back() + 1);
    EXPECT_EQ(connections.EndedFor("198.51.100.7"), subscriber.back() + 2);
    EXPECT_EQ(connections.EndedFor("192.0.2.51"), subscriber.back() + 3);
    for (const int n : labSilent)
        EXPECT_EQ(std::count(connections.ended.begin(), connections.ended.end(), n), 0) << n;
    EXPECT_EQ(connections.admission->OpenRemote(), limits.remote);
    // A connection that closed by itself frees its place: nothing ends for the next.
    connections.tickets[subscriber[0]].reset();
    EXPECT_EQ(connections.EndedFor("192.0.2.52"), -1);
    EXPECT_EQ(connections.admission->Open(), limits.total);

    // A connection picked before its end was set is ended as soon as it is set.
    auto early = connections.admission->Admit(Address("2001:db8:1:2::9"));
    ASSERT_TRUE(early);
    const std::size_t endedSoFar = connections.ended.size();
    early->Spoke();
    LetTheClockTick();
    for (const auto& ticket : connections.tickets)
        if (ticket) ticket->Active();
    ASSERT_TRUE(connections.Admit("192.0.2.53"));
    EXPECT_EQ(connections.ended.size(), endedSoFar);
    bool endedEarly = false;
    early->SetEnd([&endedEarly](qdrm::http::Ending) { endedEarly = true; });
    EXPECT_TRUE(endedEarly);
    EXPECT_EQ(connections.admission->OpenRemote(), limits.remote);

    // Making room is one episode in the log, however often it happens.
    const auto lines = CapturingAppender::Instance().Matching("Ending connections of other computers to make room: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(": 192.0.2.9, holding 4, lost 1 (1 that sent nothing) for 192.0.2.50 (1)"),
              std::string::npos)
        << lines[0].message;
}

// The rule, from the side of each client it protects, against each pressure: a lab at work
// within its fair part, a subscriber, a lab the service does not know yet (after a
// restart), a lab behind one address whose many clients reconnect, and a lab past its fair
// part, against tokenless connections from many addresses, bare connections of addresses
// known for a token, idle keep-alive connections of one holder and a second busy lab, the
// pressure reopening whatever ends. Each row says what the protected client may lose:
// nothing, connections on their way to a request (no request was sent on them), or
// connections that end gently (their request answered, or refused 503 unread, their
// subscription closed "try again later"). None of its connections with a token or at
// work ever ends at once, nor for a newcomer of its own address.
TEST(ConnectionAdmission, WhatEachClientMayLoseUnderEachPressure) {
    struct Client {
        const char* what;
        const char* address;
        bool known;
        std::vector<std::pair<Stage, int>> holds;
        // Each round its clients reconnect: a newcomer at this stage (Silent: none), while it
        // holds fewer than `wants` connections (0: whatever it holds).
        Stage reconnects = Stage::Silent;
        std::size_t wants = 0;
    };
    const std::vector<Client> clients{
        {"a lab at work", "198.51.100.7", true,
         {{Stage::UnderWay, 4}, {Stage::Working, 3}, {Stage::IdleWithToken, 3}}},
        {"a subscriber", "2001:db8:1:2::7", true, {{Stage::Subscribed, 4}}},
        // Its newcomer shows its token as soon as it is in.
        {"a lab after a restart", "198.51.100.9", false, {}, Stage::IdleWithToken, 4},
        // Past its fair part: its clients reconnecting at once must end none of its own.
        {"a lab behind one address with many clients", "198.51.100.8", true,
         {{Stage::Speaking, 4}, {Stage::IdleWithToken, 6}, {Stage::Working, 4}, {Stage::Subscribed, 2}},
         Stage::Speaking},
        {"a lab past its fair part", "198.51.100.6", true,
         {{Stage::UnderWay, 6}, {Stage::Working, 4}, {Stage::IdleWithToken, 6}}},
    };
    struct Pressure {
        const char* what;
        bool known;
        int addresses;
        // The stages of its connections, in turn.
        std::vector<Stage> stages;
    };
    const std::vector<Pressure> pressures{
        {"tokenless connections from many addresses", false, 200, {Stage::Silent, Stage::Speaking}},
        {"bare connections of token holders", true, 6, {Stage::Silent}},
        {"idle keep-alive connections of one holder", true, 1, {Stage::IdleWithToken}},
        {"a second busy lab", true, 1, {Stage::UnderWay, Stage::IdleWithToken}},
    };
    enum class Loses { Nothing, OnTheirWay, Gently };
    const struct {
        std::size_t client;
        std::size_t pressure;
        Loses loses;
    } rows[] = {
        {0, 0, Loses::Nothing},    {0, 1, Loses::Nothing},    {0, 2, Loses::Nothing},    {0, 3, Loses::Nothing},
        {1, 0, Loses::Nothing},    {1, 1, Loses::Nothing},    {1, 2, Loses::Nothing},    {1, 3, Loses::Nothing},
        {2, 0, Loses::Nothing},    {2, 1, Loses::Nothing},    {2, 2, Loses::Nothing},    {2, 3, Loses::Nothing},
        {3, 0, Loses::OnTheirWay}, {3, 1, Loses::Gently},     {3, 2, Loses::Gently},     {3, 3, Loses::Gently},
        {4, 0, Loses::Nothing},    {4, 1, Loses::Gently},     {4, 2, Loses::Gently},     {4, 3, Loses::Gently},
    };
    for (const auto& row : rows) {
        const Client& client = clients[row.client];
        const Pressure& pressure = pressures[row.pressure];
        SCOPED_TRACE(std::string(client.what) + " against " + pressure.what);
        AdmissionLimits limits = SmallLimits();
        // Those ended gently go at once here: no cap on them holds a newcomer back.
        limits.leaving = limits.remote;
        limits.idleGap = 0ns;
        Connections connections(limits);
        const auto from = [&](int n) {
            n %= pressure.addresses;
            return pressure.addresses > 1 ? "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)
                                          : std::string("192.0.2.1");
        };
        if (pressure.known) {
            for (int n = 0; n < pressure.addresses; ++n) ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, from(n)));
        }
        if (client.known) {
            ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, client.address));
        }
        std::set<int> protectedOnes;
        for (const auto& [stage, count] : client.holds)
            for (const int n : connections.AdmitMany(client.address, count, stage)) protectedOnes.insert(n);
        int next = 0;
        const auto pressureNewcomer = [&] {
            const Stage stage = pressure.stages[next % pressure.stages.size()];
            const std::string address = from(next++);
            connections.Admit(address, stage);
        };
        while (connections.admission->OpenRemote() < limits.remote) pressureNewcomer();
        LetTheClockTick();
        bool gotIn = false;
        for (int round = 0; round < 40; ++round) {
            pressureNewcomer();
            const auto held = std::count_if(protectedOnes.begin(), protectedOnes.end(),
                                            [&](int n) { return connections.tickets[n] != nullptr; });
            if (client.reconnects == Stage::Silent || (client.wants && static_cast<std::size_t>(held) >= client.wants))
                continue;
            const int number = static_cast<int>(connections.tickets.size());
            if (connections.Admit(client.address, client.reconnects)) {
                gotIn = true;
                protectedOnes.insert(number);
            }
        }
        // A lab that wants a few connections gets them; one past its fair part may not.
        if (client.wants) {
            EXPECT_TRUE(gotIn) << "its newcomers were refused throughout";
        }
        EXPECT_LE(connections.admission->OpenRemote(), limits.remote);
        EXPECT_EQ(connections.admission->Leaving(), 0u);
        for (const auto& end : connections.ends) {
            if (!protectedOnes.count(end.number)) continue;
            const bool proven = Proven(end.stage);
            EXPECT_NE(row.loses, Loses::Nothing) << "connection " << end.number << " ended";
            if (row.loses == Loses::OnTheirWay) {
                EXPECT_FALSE(proven) << "connection " << end.number << " with a token or at work ended";
            }
            if (proven) {
                EXPECT_EQ(end.how, Ending::Gently) << "connection " << end.number << " ended at once";
                EXPECT_NE(end.newcomer, client.address) << "connection " << end.number << " ended for its own address";
            }
        }
    }
}

// A connection at work makes room only for a newcomer whose address holds no more than its
// own fair part: a token holder past its part does not grow at the cost of a lab's work,
// however much more the lab holds.
TEST(ConnectionAdmission, AConnectionAtWorkEndsOnlyForANewcomerWithinItsFairPart) {
    AdmissionLimits limits = ShareOf24();
    // No floor: the fair part alone says who is within it.
    limits.fairPartFloor = 0;
    Connections connections(limits);
    for (const char* known : {"192.0.2.2", "192.0.2.3"}) ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, known));
    const auto lab = connections.AdmitMany("198.51.100.7", 12, Stage::UnderWay);
    connections.AdmitMany("192.0.2.2", 6, Stage::UnderWay);
    // Eight addresses are present: a fair part of 3, past which the holder (6) is too.
    ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
    EXPECT_EQ(connections.EndedFor("192.0.2.2"), -2);
    // A known newcomer within its part makes room at the lab's cost, gently.
    const int ended = connections.EndedFor("192.0.2.3");
    EXPECT_EQ(std::count(lab.begin(), lab.end(), ended), 1) << ended;
    EXPECT_EQ(connections.ends.back().how, Ending::Gently);
}

// Connections ended gently stay open a moment to answer: they leave the share at once, and
// no more of them are open at once than their own cap; past it, what would end gently is
// not ended and the newcomer is refused, until one has gone.
TEST(ConnectionAdmission, ConnectionsEndedGentlyHaveACapOfTheirOwn) {
    AdmissionLimits limits = ShareOf24();
    limits.leaving = 2;
    Connections connections(limits);
    connections.closeWhenEnded = false;
    ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, "198.51.100.5"));
    const auto idle = connections.AdmitMany("192.0.2.1", 24, Stage::IdleWithToken);
    for (int n = 0; n < 2; ++n) EXPECT_GE(connections.EndedFor("198.51.100.5"), 0);
    EXPECT_EQ(connections.admission->Leaving(), 2u);
    EXPECT_EQ(connections.admission->OpenRemote(), limits.remote);
    EXPECT_EQ(connections.admission->Open(), limits.remote + 2);
    EXPECT_EQ(connections.EndedFor("198.51.100.5"), -2);
    // One of them goes: the next newcomer gets in at the cost of another.
    connections.tickets[connections.ended.front()].reset();
    EXPECT_EQ(connections.admission->Leaving(), 1u);
    EXPECT_GE(connections.EndedFor("198.51.100.5"), 0);
    EXPECT_EQ(connections.admission->Open(), limits.remote + 2);
}

// The log's line of making room names, per address, how many of its connections ended,
// what they were doing and for whom: one line when the episode starts, then none within a
// period, and the next line tells what ended since the last.
TEST(ConnectionAdmission, TheLineOfMakingRoomNamesPerAddressHowManyEndedAndForWhom) {
    CapturingAppender::Instance().Clear();
    AdmissionLimits limits = ShareOf24();
    limits.leaving = limits.remote;
    constexpr auto kPeriod = 2s;
    Connections connections(limits);
    connections.admission = std::make_shared<ConnectionAdmission>(limits, kPeriod);
    ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, "198.51.100.5"));
    connections.AdmitMany("192.0.2.1", 4, Stage::Silent);
    connections.AdmitMany("192.0.2.2", 14, Stage::IdleWithToken);
    connections.AdmitMany("192.0.2.3", 6, Stage::Speaking);
    ASSERT_EQ(connections.admission->OpenRemote(), limits.remote);
    LetTheClockTick();
    const auto lines = [] {
        std::vector<std::string> found;
        for (const auto& entry :
             CapturingAppender::Instance().Matching("Ending connections of other computers to make room: "))
            if (entry.message.find(": over, after") == std::string::npos) found.push_back(entry.message);
        return found;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(connections.EndedFor("192.0.2.50"), -2);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find(": 192.0.2.1, holding 4, lost 1 (1 that sent nothing) for 192.0.2.50 (1)"),
              std::string::npos)
        << lines()[0];
    for (int n = 0; n < 3; ++n) EXPECT_NE(connections.EndedFor("192.0.2.51"), -2);
    for (int n = 0; n < 6; ++n) EXPECT_NE(connections.EndedFor("192.0.2.52"), -2);
    for (int n = 0; n < 3; ++n) EXPECT_NE(connections.EndedFor("198.51.100.5"), -2);
    // Counted, not told, within the period.
    if (std::chrono::steady_clock::now() - start < kPeriod) {
        EXPECT_EQ(lines().size(), 1u);
    }
    std::this_thread::sleep_for(kPeriod + 100ms);
    EXPECT_NE(connections.EndedFor("198.51.100.5"), -2);
    ASSERT_EQ(lines().size(), 2u);
    // Those that lost the most first, and for each its newcomers, the most first.
    EXPECT_NE(lines()[1].find(": 192.0.2.3, holding 6, lost 6 (6 without a token) for 192.0.2.52 (6); 192.0.2.2, "
                              "holding 14, lost 4 (4 idle) for 198.51.100.5 (4); 192.0.2.1, holding 3, lost 3 (3 that "
                              "sent nothing) for 192.0.2.51 (3)"),
              std::string::npos)
        << lines()[1];
}

// While newcomers are refused, token holders' idle connections past their fair part close,
// of the address the most past its part first, and of its connections idle past the gap the
// one active last: a client asking at a steady pace is then the furthest from its next
// request.
TEST(ConnectionAdmission, WhileNewcomersAreRefusedTheAddressMostPastItsPartClosesItsIdleConnectionActiveLast) {
    AdmissionLimits limits = ShareOf24();
    // One ended gently at a time: each refusal closes one.
    limits.leaving = 1;
    limits.idleGap = 50ms;
    Connections connections(limits);
    // Both past their part of 24 among three, the second the more.
    const std::vector<int> fewer = connections.AdmitMany("192.0.2.10", 10, Stage::IdleWithToken);
    const std::vector<int> most = connections.AdmitMany("192.0.2.20", 14, Stage::IdleWithToken);
    ASSERT_EQ(connections.admission->OpenRemote(), limits.remote);
    std::this_thread::sleep_for(limits.idleGap);
    // Two of its clients asked again, the second last; then all are idle past the gap.
    connections.tickets[most[3]]->Active();
    LetTheClockTick();
    connections.tickets[most[9]]->Active();
    std::this_thread::sleep_for(limits.idleGap + 10ms);
    for (const int expected : {most[9], most[3]}) {
        SCOPED_TRACE(expected);
        // The newcomer's address is not known: it ends nothing itself and is refused.
        EXPECT_EQ(connections.EndedFor("198.51.100.9"), -2);
        ASSERT_FALSE(connections.ended.empty());
        EXPECT_EQ(connections.ended.back(), expected);
        EXPECT_EQ(connections.ends.back().how, Ending::Gently);
        // A third holder's connection takes the room made.
        ASSERT_TRUE(connections.Admit("192.0.2.30", Stage::IdleWithToken));
    }
    for (const int n : fewer) EXPECT_NE(connections.tickets[n], nullptr) << n;
}

// A client sends its first bytes (its TLS hello) a moment after its connection was
// accepted. One just accepted of an address without a standing makes room before an idle
// connection with a token of an address past its fair part; one of a known lab keeps its
// late place: after that idle one, and, for a newcomer without a standing, once none of an
// address without a standing is left.
TEST(ConnectionAdmission, AConnectionJustAcceptedHasAMomentToSendItsFirstBytes) {
    AdmissionLimits limits = ShareOf24();
    // Longer than any stall of a loaded computer: those just accepted stay in their moment.
    limits.firstBytes = 5min;
    Connections connections(limits);
    const std::string holder = "192.0.2.1", lab = "198.51.100.5";
    const auto idle = connections.AdmitMany(holder, 19, Stage::IdleWithToken);
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, lab));
    const auto arriving = connections.AdmitMany(lab, 3, Stage::Silent);
    const auto stranger = connections.AdmitMany("203.0.113.9", 1, Stage::Silent);
    ASSERT_EQ(connections.admission->OpenRemote(), limits.remote);
    // The stranger's goes first, for the lab's newcomer too; then newcomers of the lab end
    // the holder's idle ones, the one active last first: it holds 19, past its fair part
    // of 12.
    EXPECT_EQ(connections.EndedFor(lab), stranger[0]);
    EXPECT_EQ(connections.EndedFor(lab), idle[18]);
    // The holder's own newcomer, past its fair part, ends neither its own idle ones nor the
    // lab's arriving ones: refused.
    EXPECT_EQ(connections.EndedFor(holder), -2);
    // A newcomer without a standing may end no idle one: the lab's that waited longest goes.
    EXPECT_EQ(connections.EndedFor("203.0.113.1"), arriving[0]);
    EXPECT_EQ(connections.EndedFor(lab), idle[17]);

    // A flood from an address known for a token as well, in its first moment: its own go
    // first, though the lab's came before them; its own newcomer ends none, its own
    // arriving or the lab's.
    Connections flooded(limits);
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(flooded, lab));
    flooded.AdmitMany(lab, 2, Stage::Silent);
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(flooded, holder));
    const auto flood = flooded.AdmitMany(holder, 20, Stage::Silent);
    ASSERT_EQ(flooded.admission->OpenRemote(), limits.remote);
    EXPECT_EQ(flooded.EndedFor(holder), -2);
    EXPECT_EQ(flooded.EndedFor("203.0.113.1"), flood[0]);
    EXPECT_EQ(flooded.EndedFor(lab), flood[1]);
}

// An address counts among those present, whose number divides the share into fair parts,
// by connections that spoke: a flood of silent ones from many addresses leaves a lab's
// idle keep-alive connections alone.
TEST(ConnectionAdmission, SilentConnectionsMakeNoAddressesFairPartSmaller) {
    AdmissionLimits limits = ShareOf24();
    limits.firstBytes = 500ms;
    Connections connections(limits);
    const std::string lab = "198.51.100.5";
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, lab));
    connections.AdmitMany(lab, 11, Stage::IdleWithToken);
    std::vector<int> silent;
    for (int n = 1; n <= 12; ++n)
        for (const int number : connections.AdmitMany("192.0.2." + std::to_string(n), 1, Stage::Silent))
            silent.push_back(number);
    ASSERT_EQ(connections.admission->OpenRemote(), limits.remote);
    EXPECT_EQ(connections.EndedFor(lab), silent[0]);
}

TEST(ConnectionAdmission, OtherComputersStopShortOfTheCapAndThisComputerReachesIt) {
    CapturingAppender::Instance().Clear();
    const AdmissionLimits limits = AdmissionLimits::ForConnections(40);
    ASSERT_LT(limits.remote, limits.total);
    auto admission = std::make_shared<ConnectionAdmission>(limits);
    std::vector<std::shared_ptr<AdmissionTicket>> local;
    while (admission->Open() < limits.total) {
        local.push_back(admission->Admit(Address("127.0.0.1")));
        ASSERT_TRUE(local.back());
    }
    // With no connection of another computer to end, there is no room for one more.
    EXPECT_FALSE(admission->Admit(Address("127.0.0.1")));
    EXPECT_FALSE(admission->Admit(Address("10.0.1.1")));
    EXPECT_FALSE(admission->Admit(Address("2001:db8::5")));
    // Refusals are one episode in the log; it ends only once they stayed away a while.
    EXPECT_EQ(CapturingAppender::Instance().Matching("Refusing connections: too many open: ").size(), 1u);
    local.clear();
    EXPECT_TRUE(admission->Admit(Address("10.0.1.1")));
    EXPECT_TRUE(CapturingAppender::Instance().Matching("Refusing connections: too many open: over").empty());
}

// A lab that opens a connection per request holds several at once in their handshakes:
// the standing of its address keeps its few that spoke against any newcomer, but not
// those that sent nothing. Nothing unproven to end: refused, or, for a known newcomer
// within its fair part, a connection at work of an address past its own, gently.
TEST(ConnectionAdmission, AKnownAddressKeepsItsFewConnectionsThatSpokeAgainstNewcomers) {
    enum class Ends { Lab, Outsider, Nothing, AtWorkGently };
    const struct {
        const char* what;
        const char* token;  // where the lab's valid token came from
        bool valid;
        const char* lab;    // where the lab's connections without a token yet come from
        std::size_t labs;
        Stage labStage;
        std::size_t outsiders;  // an outsider's, one from each address
        Stage outsiderStage;
        const char* newcomer;
        bool newcomerKnown;
        Ends ends;
    } cases[] = {
        {"an outsider's newcomer", "198.51.100.7", true, "198.51.100.7", 4, Stage::Speaking, 8, Stage::Speaking,
         "192.0.2.200", false, Ends::Outsider},
        {"past the lab's few", "198.51.100.7", true, "198.51.100.7", 5, Stage::Speaking, 8, Stage::Speaking,
         "192.0.2.200", false, Ends::Lab},
        {"the lab's newcomer", "198.51.100.7", true, "198.51.100.7", 4, Stage::Speaking, 8, Stage::Speaking,
         "198.51.100.7", false, Ends::Outsider},
        {"the lab's newcomer, no outsider's", "198.51.100.7", true, "198.51.100.7", 3, Stage::Speaking, 0,
         Stage::Speaking, "198.51.100.7", false, Ends::Nothing},
        {"an outsider's newcomer, no outsider's", "198.51.100.7", true, "198.51.100.7", 3, Stage::Speaking, 0,
         Stage::Speaking, "192.0.2.200", false, Ends::Nothing},
        {"another known address's newcomer, no outsider's", "198.51.100.7", true, "198.51.100.7", 3, Stage::Speaking,
         0, Stage::Speaking, "203.0.113.200", true, Ends::AtWorkGently},
        {"a refused token", "198.51.100.7", false, "198.51.100.7", 4, Stage::Speaking, 8, Stage::Speaking,
         "192.0.2.200", false, Ends::Lab},
        {"an IPv4 token mapped into IPv6", "::ffff:198.51.100.7", true, "198.51.100.7", 4, Stage::Speaking, 8,
         Stage::Speaking, "::ffff:192.0.2.200", false, Ends::Outsider},
        {"a token of another address of the lab's /64", "2001:db8:1:2::1", true, "2001:db8:1:2::99", 4,
         Stage::Speaking, 8, Stage::Speaking, "2001:db8:7::1", false, Ends::Outsider},
        {"the lab's address sent nothing on them", "198.51.100.7", true, "198.51.100.7", 2, Stage::Silent, 8,
         Stage::Speaking, "192.0.2.200", false, Ends::Outsider},
        {"the lab's address sent nothing on them, no outsider's", "198.51.100.7", true, "198.51.100.7", 2,
         Stage::Silent, 0, Stage::Speaking, "192.0.2.200", false, Ends::Lab},
        {"the outsiders sent nothing", "198.51.100.7", true, "198.51.100.7", 4, Stage::Speaking, 8, Stage::Silent,
         "198.51.100.7", false, Ends::Outsider},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connections connections(SmallLimits());
        ASSERT_TRUE(connections.Admit(c.token, Stage::Working));
        connections.tickets.back()->Authenticated(c.valid, "org-a");
        if (c.newcomerKnown) {
            ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, c.newcomer));
        }
        // The lab's are the idlest and the oldest.
        std::set<int> lab;
        for (const int n : connections.AdmitMany(c.lab, static_cast<int>(c.labs), c.labStage)) lab.insert(n);
        LetTheClockTick();
        for (std::size_t n = 0; n < c.outsiders; ++n)
            ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n + 1), c.outsiderStage));
        ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());

        const int ended = connections.EndedFor(c.newcomer);
        EXPECT_EQ(ended == -2, c.ends == Ends::Nothing) << ended;
        if (c.ends == Ends::Nothing) continue;
        ASSERT_GE(ended, 0);
        EXPECT_EQ(lab.count(ended) != 0, c.ends == Ends::Lab) << ended;
        EXPECT_EQ(connections.ends.back().how == Ending::Gently, c.ends == Ends::AtWorkGently) << ended;
        EXPECT_EQ(connections.admission->OpenRemote(), connections.admission->Limits().remote);
    }
}

// A known lab's client late with its first bytes on a loaded computer holds a silent
// connection. It goes after the silent connections of addresses without a standing
// whatever their age, those that spoke without a token, those just accepted of addresses
// without a standing, and the silent ones of a known address that holds more; but before
// those of known addresses still in their first moment. Its address's standing keeps a
// few such behind the connections with a token of an address past its fair part; past
// those few, they go first.
TEST(ConnectionAdmission, SilentConnectionsOfAKnownLabPastItsStandingGoBeforeAnyWithATokenAndAfterTheOtherUnproven) {
    enum class Ends { Lab, Other };
    const std::string lab = "198.51.100.7";
    const struct {
        const char* what;
        const char* others;  // the address of each other connection: %d is its number
        bool othersKnown;
        Stage stage;
        // The others came before the lab's silent one, and had their moment too.
        bool older;
        int count;
        // The lab's connections that sent nothing in their moment (the first is watched),
        // and those just beginning beside them.
        int labLate;
        int labArriving;
        // The newcomer, known (the lab's) or not.
        bool newcomerOfTheLab;
        Ends ends;
    } cases[] = {
        {"silent, older, of addresses without a standing", "192.0.2.%d", false, Stage::Silent, true, 4, 1, 0, false,
         Ends::Other},
        {"just accepted, of addresses without a standing", "192.0.2.%d", false, Stage::Silent, false, 4, 1, 0, true,
         Ends::Other},
        {"spoke without a token", "192.0.2.%d", false, Stage::Speaking, true, 4, 1, 0, true, Ends::Other},
        {"silent, older, of a known address that holds more", "198.51.100.99", true, Stage::Silent, true, 2, 1, 0,
         true, Ends::Other},
        {"silent, older, of a known address that holds more such, beside the lab's just beginning", "198.51.100.99",
         true, Stage::Silent, true, 2, 1, 3, true, Ends::Other},
        {"just accepted, of a known address that holds more", "198.51.100.99", true, Stage::Silent, false, 2, 1, 0,
         false, Ends::Lab},
        // 12 of 24, where 7 addresses present have 3 each as their fair part; the lab's
        // standing keeps 4 that sent nothing.
        {"idle with a token, of an address past its fair part", "198.51.100.99", true, Stage::IdleWithToken, true, 12,
         6, 0, true, Ends::Lab},
        {"subscribed, of an address past its fair part", "198.51.100.99", true, Stage::Subscribed, true, 12, 6, 0,
         true, Ends::Lab},
        {"idle with a token, of an address past its fair part, beside the few the lab's standing keeps",
         "198.51.100.99", true, Stage::IdleWithToken, true, 12, 1, 0, true, Ends::Other},
        {"nothing unproven left", "192.0.2.%d", false, Stage::Working, true, 4, 1, 0, false, Ends::Lab},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AdmissionLimits limits = SmallLimits();
        limits.firstBytes = 300ms;
        // The others admitted after the lab's moment must still be in theirs when the
        // newcomer comes: a computer that stalled past it meanwhile tries the case again.
        constexpr int kAttempts = 5;
        int attempt = 0;
        for (; attempt < kAttempts; ++attempt) {
            Connections connections(limits);
            ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, lab));
            if (c.othersKnown) {
                ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, c.others));
            }
            const auto admitOthers = [&] {
                for (int n = 1; n <= c.count; ++n) {
                    char address[32];
                    std::snprintf(address, sizeof address, c.others, n);
                    ASSERT_TRUE(connections.Admit(address, c.stage));
                }
            };
            if (c.older) {
                ASSERT_NO_FATAL_FAILURE(admitOthers());
            }
            const int labSilent = static_cast<int>(connections.tickets.size());
            connections.AdmitMany(lab, c.labLate, Stage::Silent);
            // The lab's has had its moment; those accepted after it have not.
            std::this_thread::sleep_for(350ms);
            const auto othersCame = std::chrono::steady_clock::now();
            if (!c.older) {
                ASSERT_NO_FATAL_FAILURE(admitOthers());
            }
            connections.AdmitMany(lab, c.labArriving, Stage::Silent);
            ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
            const int ended = connections.EndedFor(c.newcomerOfTheLab ? lab : "192.0.2.200");
            // The coarse clock may count a few milliseconds more.
            if ((!c.older || c.labArriving > 0) &&
                std::chrono::steady_clock::now() - othersCame > limits.firstBytes - 50ms)
                continue;
            ASSERT_GE(ended, 0);
            EXPECT_EQ(ended == labSilent, c.ends == Ends::Lab) << ended;
            break;
        }
        EXPECT_LT(attempt, kAttempts) << "the computer stalled past the moment a client has to begin in each attempt";
    }
}

// Known addresses together keep no more than half the share on their way to a request:
// six of them with 3 each fill the share, and newcomers end one each of them until each
// keeps 2, 12 in all; then newcomers are refused.
TEST(ConnectionAdmission, TheStandingsOfAllKnownAddressesKeepAtMostHalfTheShare) {
    const AdmissionLimits limits = SmallLimits();
    ASSERT_EQ(limits.remote, 24u);
    Connections connections(limits);
    std::map<std::string, std::vector<int>> known;
    for (int a = 1; a <= 6; ++a) {
        const std::string address = "198.51.100." + std::to_string(a);
        ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, address));
        known[address] = connections.AdmitMany(address, 3, Stage::Speaking);
    }
    ASSERT_EQ(connections.admission->OpenRemote(), limits.remote);
    int admitted = 0;
    while (connections.EndedFor("192.0.2.1") >= 0) ++admitted;
    EXPECT_EQ(admitted, 6);
    for (const auto& [address, numbers] : known) {
        const auto left = std::count_if(numbers.begin(), numbers.end(), [&](int n) {
            return std::find(connections.ended.begin(), connections.ended.end(), n) == connections.ended.end();
        });
        EXPECT_EQ(left, 2) << address;
    }
}

// An address stays known a while after its token, never past the token's own end, and
// not once its issuer is removed; of more known addresses than are remembered, the one
// whose standing ends first is forgotten first.
TEST(ConnectionAdmission, AStandingEndsAfterAWhileWithItsTokenOrItsIssuerOrWhenTooManyAreKnown) {
    // A lab known for its token, with its few connections on their way to a request;
    // newcomers end outsiders' first, then the lab's once its standing is gone.
    struct Lab {
        Connections connections;
        std::set<int> few;
        explicit Lab(const AdmissionLimits& limits, std::int64_t validUntil = 0) : connections(limits) {
            EXPECT_TRUE(connections.Admit("198.51.100.7", Stage::Working));
            connections.tickets[0]->Authenticated(true, "org-a", validUntil);
            for (const int n : connections.AdmitMany("198.51.100.7", 3, Stage::Speaking)) few.insert(n);
            LetTheClockTick();
            for (int n = 0; n < 2; ++n) connections.Admit("192.0.2." + std::to_string(n + 1), Stage::Speaking);
            connections.FillWithWorkingConnections();
        }
        bool LabEndedFor(const std::string& newcomer) {
            const int ended = connections.EndedFor(newcomer);
            EXPECT_GE(ended, 0);
            return few.count(ended) != 0;
        }
    };
    {
        SCOPED_TRACE("a while");
        AdmissionLimits limits = SmallLimits();
        limits.knownFor = 1s;
        Lab lab(limits);
        EXPECT_FALSE(lab.LabEndedFor("192.0.2.100"));
        // Its next request carries an expired token: the address stays known a while.
        lab.connections.tickets[0]->Authenticated(false);
        EXPECT_FALSE(lab.LabEndedFor("192.0.2.101"));
        std::this_thread::sleep_for(1100ms);
        EXPECT_TRUE(lab.LabEndedFor("192.0.2.102"));
    }
    {
        SCOPED_TRACE("the token's end");
        Lab lab(SmallLimits(), std::time(nullptr) + 1);
        EXPECT_FALSE(lab.LabEndedFor("192.0.2.100"));
        std::this_thread::sleep_for(2200ms);
        EXPECT_TRUE(lab.LabEndedFor("192.0.2.101"));
    }
    {
        SCOPED_TRACE("its issuer removed");
        Lab lab(SmallLimits());
        // The removal of another issuer leaves the lab known.
        ASSERT_TRUE(lab.connections.Admit("203.0.113.200", Stage::Working));
        lab.connections.tickets.back()->Authenticated(true, "org-b");
        lab.connections.admission->Withdraw("org-b");
        EXPECT_FALSE(lab.LabEndedFor("192.0.2.100"));
        lab.connections.admission->Withdraw("org-a");
        EXPECT_TRUE(lab.LabEndedFor("192.0.2.101"));
        // Its connection that held the token leaves no standing behind when it closes.
        lab.connections.tickets[0].reset();
        EXPECT_EQ(lab.connections.EndedFor("192.0.2.102"), -1);
        EXPECT_TRUE(lab.LabEndedFor("192.0.2.103"));
    }
    {
        SCOPED_TRACE("too many known");
        AdmissionLimits limits = SmallLimits();
        limits.knownAddresses = 2;
        Connections connections(limits);
        // Three labs, each with two connections on their way to a request.
        const std::vector<std::string> labs{"198.51.100.1", "198.51.100.2", "198.51.100.3"};
        for (const std::string& address : labs) {
            ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, address));
            // Its next request, still being answered, carries an expired token: only the
            // memory of the valid one keeps the address known.
            connections.tickets.back()->Authenticated(false);
            connections.AdmitMany(address, 2, Stage::Speaking);
            LetTheClockTick();
        }
        ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
        // The first lab was forgotten: its two make room, then nothing may be ended.
        EXPECT_EQ(connections.EndedFor("192.0.2.100"), 1);
        EXPECT_EQ(connections.EndedFor("192.0.2.101"), 2);
        EXPECT_EQ(connections.EndedFor("192.0.2.102"), -2);
        // Its token comes again: the second lab's standing ends first now.
        connections.tickets[0]->Authenticated(true, "org-a");
        EXPECT_EQ(connections.EndedFor("192.0.2.103"), 4);
    }
}

// A subscriber presents its token once, when it connects: its address stays known while
// that connection lasts, however long, and for a while after it ends, so that it can
// reconnect after a blip in the middle of a flood.
TEST(ConnectionAdmission, ASubscribersAddressStaysKnownWhileItsConnectionLastsAndAWhileAfter) {
    AdmissionLimits limits = SmallLimits();
    limits.knownFor = 1s;
    Connections connections(limits);
    ASSERT_TRUE(connections.Admit("198.51.100.7", Stage::Subscribed));
    std::this_thread::sleep_for(1100ms);
    // Its client reconnects before the service saw the old connection go: the new one is
    // in its handshake, the idlest.
    ASSERT_TRUE(connections.Admit("198.51.100.7", Stage::Speaking));
    LetTheClockTick();
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n + 1), Stage::Speaking));
    ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
    EXPECT_NE(connections.EndedFor("192.0.2.100"), 1);

    // The old connection goes: the standing lasts from then on.
    connections.tickets[0].reset();
    for (int n = 101; n < 104; ++n) EXPECT_NE(connections.EndedFor("192.0.2." + std::to_string(n)), 1);
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(connections.EndedFor("192.0.2.106"), 1);
}

// What a socket holds shows a connection at work before its session marks it: a silent
// connection whose first bytes wait unread spoke, and an idle one with a token whose next
// request waits unread, or whose answer its peer has not taken, is under way.
TEST(ConnectionAdmission, BytesWaitingOnASocketShowAConnectionAtWork) {
    std::uint16_t port = 0;
    const int listener = qdrm::test::ListenOnLoopback(0, port);
    ASSERT_GE(listener, 0);
    // Sockets of connections accepted here, and their peers.
    std::vector<int> served, peers;
    const auto connect = [&] {
        const int peer = qdrm::test::ConnectToLoopback(port, 4096);
        EXPECT_GE(peer, 0);
        peers.push_back(peer);
        served.push_back(qdrm::test::AcceptWithin(listener, 5000));
        EXPECT_GE(served.back(), 0);
        return served.back();
    };
    const AdmissionLimits limits = SmallLimits();
    Connections connections(limits);
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, "192.0.2.5"));
    // Two silent ones of a known lab, the older with its first bytes waiting.
    ASSERT_TRUE(connections.Admit("192.0.2.5", Stage::Silent, connect()));
    ASSERT_TRUE(qdrm::test::SendAll(peers.back(), "\x16\x03\x01"));
    ASSERT_TRUE(connections.Admit("192.0.2.5", Stage::Silent, connect()));
    // Five idle with a token, the last two active last: one with a request waiting, then
    // one with an answer its peer does not take.
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(connections.Admit("198.51.100.3", Stage::IdleWithToken, connect()));
    LetTheClockTick();
    const int request = connect();
    ASSERT_TRUE(connections.Admit("198.51.100.3", Stage::IdleWithToken, request));
    ASSERT_TRUE(qdrm::test::SendAll(peers.back(), "GET / HTTP/1.1\r\n"));
    const int answer = connect();
    ASSERT_TRUE(connections.Admit("198.51.100.3", Stage::IdleWithToken, answer));
    const std::string chunk(4096, 'x');
    while (::send(answer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());

    // A newcomer of another computer ends the lab's silent one whose first bytes are not
    // waiting; a newcomer of the lab, of the token holder's past its fair part the idle one
    // active last, not one whose request or answer waits.
    EXPECT_EQ(connections.EndedFor("192.0.2.77"), 2);
    EXPECT_EQ(connections.EndedFor("192.0.2.5"), 5);

    // Past its standing, a known lab's new connections on their way (TLS done, no token
    // read yet) go at once for a newcomer of another computer, but not the idlest one whose
    // request came and waits unread, on a loaded computer: its client sent it.
    Connections lab(limits);
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(lab, "192.0.2.5"));
    ASSERT_TRUE(lab.Admit("192.0.2.5", Stage::Speaking, connect()));
    const int sent = static_cast<int>(lab.tickets.size()) - 1;
    // Its handshake done, its session waits for the request.
    lab.tickets.back()->Waiting(true);
    ASSERT_TRUE(qdrm::test::SendAll(peers.back(), "GET / HTTP/1.1\r\n"));
    LetTheClockTick();
    for (std::size_t n = 0; n < limits.knownUnproven + 2; ++n) ASSERT_TRUE(lab.Admit("192.0.2.5", Stage::Speaking));
    ASSERT_NO_FATAL_FAILURE(lab.FillWithWorkingConnections());
    const int ended = lab.EndedFor("192.0.2.77");
    EXPECT_GT(ended, sent);
    for (const int fd : served) ::close(fd);
    for (const int fd : peers) ::close(fd);
    ::close(listener);
}

// Newcomers of many outsiders on several threads at once end only each other's, while the
// lab's requests present its token again and another organisation is removed meanwhile.
TEST(ConnectionAdmission, NewcomersAtOnceEndNoneOfAKnownLabsConnections) {
    Connections connections(SmallLimits());
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, "198.51.100.7"));
    connections.AdmitMany("198.51.100.7", 4, Stage::Speaking);
    std::atomic<int> labEnded{0};
    for (std::size_t n = 1; n < connections.tickets.size(); ++n) connections.tickets[n]->SetEnd([&](qdrm::http::Ending) { ++labEnded; });
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    std::thread lab([&] {
        while (!done) {
            connections.tickets[0]->Authenticated(true, "org-a");
            connections.admission->Withdraw("org-b");
        }
    });
    std::vector<std::thread> outsiders;
    for (int t = 0; t < 4; ++t)
        outsiders.emplace_back([&, t] {
            std::vector<std::shared_ptr<AdmissionTicket>> held;
            for (int n = 0; n < 300; ++n) {
                const std::string address = "192.0.2." + std::to_string(t * 50 + n % 50 + 1);
                auto ticket = connections.admission->Admit(Address(address.c_str()));
                if (!ticket) {
                    ++refused;
                    continue;
                }
                // Half of them speak, as those of a flood that opens TLS handshakes.
                if (n % 2) ticket->Spoke();
                held.push_back(std::move(ticket));
            }
        });
    for (std::thread& thread : outsiders) thread.join();
    done = true;
    lab.join();
    EXPECT_EQ(labEnded.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(connections.admission->OpenRemote(), 5u);
}

// What no newcomer may end (a subscription, a request under way) takes a bounded share of
// one address: a token holder that fills the share so leaves room for a known lab's
// newcomer all the same.
TEST(ConnectionAdmission, WhatNoNewcomerMayEndOfOneAddressLeavesRoomForAKnownLab) {
    const struct {
        const char* what;
        Stage stage;
        // The holder's client began its next request (a header in pieces, or one pipelined
        // behind the last) and sends it slowly.
        bool underWay;
    } cases[] = {
        {"a subscription on every connection", Stage::Subscribed, false},
        {"a request under way on every connection", Stage::IdleWithToken, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AdmissionLimits limits = ShareOf24();
        Connections connections(limits);
        ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, "198.51.100.7"));
        // The holder takes what it is given, and asks for more than the share.
        for (std::size_t n = 0; n < 2 * limits.remote && connections.Admit("192.0.2.1", c.stage); ++n)
            if (c.underWay) connections.tickets.back()->Waiting(false);
        EXPECT_NE(connections.EndedFor("198.51.100.7"), -2) << "the lab is refused";
    }
}

// The /64s of one site (a /48) are one client's: spread over them, a token holder takes
// neither the standing of a known lab's few connections on their way to a request nor the
// fair part of the share that its idle keep-alive connections hold.
// Left: the service counts an address or an IPv6 /64 as one client, not a /48; counting
// the /64s of one site together is a change of that unit, not yet made.
TEST(ConnectionAdmission, DISABLED_ManySubnetsOfOneSiteTakeNoLabsPlace) {
    const auto subnet = [](int n) { return "2001:db8:aa:" + std::to_string(n) + "::1"; };
    {
        SCOPED_TRACE("the standing of a lab's few");
        Connections connections(SmallLimits());
        ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, "198.51.100.7"));
        for (int n = 1; n <= 22; ++n) ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, subnet(n)));
        std::set<int> lab;
        for (const int n : connections.AdmitMany("198.51.100.7", 3, Stage::Speaking)) lab.insert(n);
        // One connection of each /64 sent a byte and stalls.
        for (int n = 1; n <= 21; ++n) ASSERT_TRUE(connections.Admit(subnet(n), Stage::Speaking));
        ASSERT_EQ(connections.admission->OpenRemote(), connections.admission->Limits().remote);
        const int ended = connections.EndedFor(subnet(22));
        EXPECT_EQ(lab.count(ended), 0u) << "a lab's connection in its handshake ended: " << ended;
    }
    {
        SCOPED_TRACE("a lab's idle keep-alive connections within its fair part");
        Connections connections(ShareOf24());
        ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, subnet(13)));
        std::set<int> lab;
        for (const int n : connections.AdmitMany("198.51.100.7", 12, Stage::IdleWithToken)) lab.insert(n);
        for (int n = 1; n <= 12; ++n) ASSERT_TRUE(connections.Admit(subnet(n), Stage::IdleWithToken));
        ASSERT_EQ(connections.admission->OpenRemote(), connections.admission->Limits().remote);
        const int ended = connections.EndedFor(subnet(13));
        EXPECT_EQ(lab.count(ended), 0u) << "a lab's idle keep-alive connection ended: " << ended;
    }
    {
        SCOPED_TRACE("the standing of a lab that connects for each request, among the known addresses remembered");
        Connections connections(SmallLimits());
        ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, "198.51.100.7"));
        for (int n = 1; n <= 1024; ++n) ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, subnet(n)));
        std::set<int> lab;
        for (const int n : connections.AdmitMany("198.51.100.7", 3, Stage::Speaking)) lab.insert(n);
        for (int n = 1; n <= 8; ++n) ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n), Stage::Speaking));
        ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
        const int ended = connections.EndedFor("192.0.2.100");
        EXPECT_EQ(lab.count(ended), 0u) << "a lab's connection in its handshake ended: " << ended;
    }
}

// An address known for the tokens of two issuers stays known for the one whose tokens
// still count when the other's are withdrawn, whichever token lasts longer.
TEST(ConnectionAdmission, AStandingOutlivesTheRemovalOfAnotherIssuerOfItsTokens) {
    for (const bool removedLastsLonger : {true, false}) {
        SCOPED_TRACE(removedLastsLonger ? "the removed issuer's token lasts longer" : "the kept issuer's lasts longer");
        Connections connections(SmallLimits());
        const std::time_t now = std::time(nullptr);
        for (const auto& [organisation, hours] :
             {std::pair{"org-a", removedLastsLonger ? 1 : 2}, std::pair{"org-b", removedLastsLonger ? 2 : 1}}) {
            ASSERT_TRUE(connections.Admit("198.51.100.7", Stage::Working));
            connections.tickets.back()->Authenticated(true, organisation, now + hours * 3600);
            connections.tickets.back().reset();
        }
        connections.admission->Withdraw("org-b");
        std::set<int> lab;
        for (const int n : connections.AdmitMany("198.51.100.7", 3, Stage::Speaking)) lab.insert(n);
        for (int n = 1; n <= 8; ++n) ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n), Stage::Speaking));
        ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
        const int ended = connections.EndedFor("192.0.2.100");
        EXPECT_EQ(lab.count(ended), 0u) << "the lab lost its standing: " << ended;
    }
}

// A connection found to have spoken only by the bytes waiting on its socket is one on its
// way to a request like any other: when it is the only one that may be ended, the newcomer
// gets in at its cost, not refused (the next newcomer would end it).
TEST(ConnectionAdmission, ANewcomerIsNotRefusedWhileAConnectionWhoseFirstBytesWaitUnreadMayBeEnded) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Connections connections(ShareOf24());
    // Silent as far as its session knows; its first bytes wait on its socket.
    ASSERT_TRUE(connections.Admit("192.0.2.9", Stage::Silent, pair[0]));
    ASSERT_TRUE(qdrm::test::SendAll(pair[1], "\x16\x03\x01"));
    ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
    LetTheClockTick();

    EXPECT_EQ(connections.EndedFor("192.0.2.100"), 0) << "refused (-2) while the unproven connection could be ended";
    ::close(pair[0]);
    ::close(pair[1]);
}

// So too for the standing of a known address: one whose first bytes wait unread counts
// among those on its way to a request that the standing keeps, and past the standing the
// idlest of them makes room.
TEST(ConnectionAdmission, AConnectionWhoseFirstBytesWaitUnreadCountsAgainstItsAddresssStanding) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Connections connections(SmallLimits());
    ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, "198.51.100.7"));
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    // As many as its standing keeps spoke; two more sent bytes their sessions have not read.
    const auto spoke = connections.AdmitMany("198.51.100.7", 4, Stage::Speaking);
    for (const int* ends : {pair, other}) {
        ASSERT_TRUE(connections.Admit("198.51.100.7", Stage::Silent, ends[0]));
        ASSERT_TRUE(qdrm::test::SendAll(ends[1], "\x16\x03\x01"));
    }
    ASSERT_NO_FATAL_FAILURE(connections.FillWithWorkingConnections());
    LetTheClockTick();

    // At each pick, seen there before or not, they stay on their way.
    EXPECT_EQ(connections.EndedFor("192.0.2.100"), spoke.front())
        << "refused (-2) while the lab held two past its standing";
    EXPECT_EQ(connections.EndedFor("192.0.2.100"), spoke[1])
        << "refused (-2) while the lab held one past its standing";
    for (const int* ends : {pair, other}) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

// A wave of clients from known addresses, far more than the share, each in its TLS
// handshake for as long as 40 newcomers take to arrive (a loaded computer): while the
// wave lasts, connections still complete their first request, as no newcomer ends one
// that is still in the moment it has to get there for one that will be in the same place.
TEST(ConnectionAdmission, AWaveOfNewcomersLetsConnectionsOnTheirWayToARequestGetThere) {
    AdmissionLimits limits = ShareOf24();
    // Longer than any stall of a loaded computer: every connection stays in its moment.
    limits.firstBytes = 5min;
    limits.onItsWay = 5min;
    Connections connections(limits);
    std::vector<std::string> addresses;
    for (int n = 1; n <= 6; ++n) {
        addresses.push_back("192.0.2." + std::to_string(n));
        ASSERT_NO_FATAL_FAILURE(MakeKnown(connections, addresses.back()));
    }
    constexpr int kWave = 200, kHandshake = 40;
    // The number of each admitted connection, by the newcomer it came as.
    std::map<int, int> admitted;
    int completed = 0;
    for (int n = 0; n < kWave; ++n) {
        // Its ClientHello came with it.
        if (connections.Admit(addresses[n % addresses.size()], Stage::Speaking))
            admitted[n] = static_cast<int>(connections.tickets.size()) - 1;
        const auto done = admitted.find(n - kHandshake);
        if (done == admitted.end()) continue;
        if (std::find(connections.ended.begin(), connections.ended.end(), done->second) != connections.ended.end())
            continue;
        connections.tickets[done->second]->Authenticated(true, "org-a");
        connections.tickets[done->second]->Waiting(true);
        ++completed;
    }
    EXPECT_GE(completed, static_cast<int>(limits.remote) / 2)
        << connections.ended.size() << " ended of " << admitted.size() << " admitted";
}

}  // namespace
