// Which connections a server keeps: the caps below the descriptor limit, the room kept for
// this computer, and, once other computers fill their share, the longest-idle connection
// without a token of the address that holds the most such making room, never one that
// proved itself, nor, for a newcomer of an address without a valid token, one of a known
// lab's few.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "qdrmhttp/server/ConnectionAdmission.h"

namespace {

using namespace std::chrono_literals;
using qdrm::http::AdmissionLimits;
using qdrm::http::AdmissionTicket;
using qdrm::http::ConnectionAdmission;
using qdrm::test::CapturingAppender;

boost::asio::ip::address Address(const char* text) { return boost::asio::ip::make_address(text); }

// Connections admitted by the test, each with the number its end is counted under.
struct Connections {
    explicit Connections(const AdmissionLimits& limits) : admission(std::make_shared<ConnectionAdmission>(limits)) {}

    // Admits a connection from `address`; false when it was refused.
    bool Admit(const std::string& address) {
        auto ticket = admission->Admit(Address(address.c_str()));
        if (!ticket) return false;
        const int number = static_cast<int>(tickets.size());
        ticket->SetEnd([this, number] { ended.push_back(number); });
        tickets.push_back(std::move(ticket));
        return true;
    }

    std::shared_ptr<ConnectionAdmission> admission;
    std::vector<std::shared_ptr<AdmissionTicket>> tickets;
    std::vector<int> ended;
};

// Idleness is told on a coarse clock: what happens after this happened later.
void LetTheClockTick() { std::this_thread::sleep_for(30ms); }

// The caps of the tables below: 24 connections of other computers, of which a known
// address keeps 4 without proof.
AdmissionLimits SmallLimits() {
    AdmissionLimits limits = AdmissionLimits::ForConnections(40);
    limits.knownUnproven = 4;
    return limits;
}

// A connection from `address` that presents a valid token and stays open: its address is known.
void PresentAValidToken(Connections& connections, const std::string& address) {
    ASSERT_TRUE(connections.Admit(address));
    connections.tickets.back()->Authenticated(true);
}

// Fills the share of other computers with connections that proved themselves, as they
// are answered, from addresses that are not known.
void FillWithWorkingConnections(Connections& connections) {
    for (int n = 1; connections.admission->OpenRemote() < connections.admission->Limits().remote; ++n) {
        ASSERT_TRUE(connections.Admit("203.0.113." + std::to_string(n)));
        connections.tickets.back()->Working(true);
    }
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
    for (int n = 0; n < 150; ++n) ASSERT_TRUE(connections.Admit("192.0.2.7")) << n;
    EXPECT_TRUE(connections.ended.empty());
    EXPECT_EQ(connections.admission->OpenRemote(), 150u);
    EXPECT_TRUE(CapturingAppender::Instance().Matching("to make room").empty());
}

TEST(ConnectionAdmission, WithTheShareFullTheLongestIdleConnectionOfTheAddressHoldingTheMostMakesRoom) {
    CapturingAppender::Instance().Clear();
    const AdmissionLimits limits = AdmissionLimits::ForConnections(40);
    ASSERT_EQ(limits.remote, 24u);
    Connections connections(limits);
    // Two addresses of one IPv6 subscriber hold 12, another computer 8, a third 4.
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(connections.Admit("2001:db8:1:2::1"));
    for (int n = 0; n < 6; ++n) ASSERT_TRUE(connections.Admit("2001:db8:1:2::2"));
    for (int n = 0; n < 8; ++n) ASSERT_TRUE(connections.Admit("198.51.100.1"));
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(connections.Admit("203.0.113.9"));
    LetTheClockTick();
    // The subscriber's first connections completed requests since; its seventh is the idlest.
    for (int n = 0; n < 6; ++n) connections.tickets[n]->Active();

    // This computer still has its part.
    for (int n = 0; n < 16; ++n) ASSERT_TRUE(connections.Admit("127.0.0.1"));
    EXPECT_TRUE(connections.ended.empty());

    // A newcomer from yet another computer: the subscriber, holding the most, makes room.
    ASSERT_TRUE(connections.Admit("192.0.2.50"));
    EXPECT_EQ(connections.ended, std::vector<int>{6});
    EXPECT_EQ(connections.admission->OpenRemote(), limits.remote);
    // Its newcomers make room from it too, as long as it holds the most.
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(connections.Admit("2001:db8:1:2::3"));
    EXPECT_EQ(connections.ended, (std::vector<int>{6, 7, 8, 9, 10}));
    // Another address's newcomer does too, not one of its own address.
    ASSERT_TRUE(connections.Admit("198.51.100.1"));
    EXPECT_EQ(connections.ended, (std::vector<int>{6, 7, 8, 9, 10, 11}));
    // A connection that closed by itself frees its place: nothing ends for the next.
    connections.tickets[20].reset();
    ASSERT_TRUE(connections.Admit("192.0.2.52"));
    EXPECT_EQ(connections.ended.size(), 6u);
    EXPECT_EQ(connections.admission->Open(), limits.total);

    // A connection picked before its end was set is ended as soon as it is set.
    auto early = connections.admission->Admit(Address("2001:db8:1:2::9"));
    ASSERT_TRUE(early);
    ASSERT_EQ(connections.ended.size(), 7u);
    LetTheClockTick();
    for (const auto& ticket : connections.tickets)
        if (ticket) ticket->Active();
    ASSERT_TRUE(connections.Admit("192.0.2.53"));
    EXPECT_EQ(connections.ended.size(), 7u);
    bool endedEarly = false;
    early->SetEnd([&endedEarly] { endedEarly = true; });
    EXPECT_TRUE(endedEarly);
    EXPECT_EQ(connections.admission->OpenRemote(), limits.remote);

    // Making room is one episode in the log, however often it happens.
    const auto lines = CapturingAppender::Instance().Matching(
        "Ending connections of other computers without a token to make room: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("2001:db8:1:2::/64 holds 12 connections without a token, the most; one idle for 0 s "
                                    "ends for a newcomer from 192.0.2.50"),
              std::string::npos)
        << lines[0].message;
}

// A lab's clients with a token, and one whose request is being answered, keep their
// connections whatever an outsider without a token opens: the outsider's own make room,
// and once none is left the newcomers are refused. Here each connection's own proof
// alone counts: no address is remembered as known (that standing is tested below).
TEST(ConnectionAdmission, ConnectionsThatProvedThemselvesAreNeverEndedToMakeRoom) {
    CapturingAppender::Instance().Clear();
    AdmissionLimits limits = AdmissionLimits::ForConnections(40);
    limits.knownAddresses = 0;
    ASSERT_EQ(limits.remote, 24u);
    Connections connections(limits);
    // The lab host holds the most: 14 with a valid token, the oldest and idlest, and one
    // without a token whose request is being answered.
    for (int n = 0; n < 15; ++n) ASSERT_TRUE(connections.Admit("198.51.100.1"));
    for (int n = 0; n < 14; ++n) connections.tickets[n]->Authenticated(true);
    connections.tickets[14]->Working(true);
    // Newcomers yet to prove themselves, from two addresses.
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(connections.Admit("203.0.113.1"));
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(connections.Admit("203.0.113.2"));
    LetTheClockTick();
    for (int n = 15; n < 24; ++n) connections.tickets[n]->Active();

    // The outsider floods from forty addresses: only its own connections make room, those
    // of the address that holds the most such first.
    std::vector<int> ended;
    for (int round = 0; round < 3; ++round)
        for (int a = 1; a <= 40; ++a) {
            const std::string address = "192.0.2." + std::to_string(a);
            ASSERT_TRUE(connections.Admit(address.c_str())) << round << " " << address;
        }
    EXPECT_EQ(std::vector<int>(connections.ended.begin(), connections.ended.begin() + 2), (std::vector<int>{15, 16}));
    for (const int number : connections.ended) EXPECT_GE(number, 15) << "a connection that proved itself ended";
    EXPECT_EQ(connections.ended.size(), 120u);
    EXPECT_EQ(connections.admission->OpenRemote(), limits.remote);

    // Once every connection of the share proved itself, a newcomer is refused.
    for (std::size_t n = 15; n < connections.tickets.size(); ++n) connections.tickets[n]->Authenticated(true);
    EXPECT_FALSE(connections.Admit("192.0.2.99"));
    EXPECT_EQ(connections.ended.size(), 120u);
    // A connection whose token was refused, and one whose request was answered, may make room again.
    const int last = static_cast<int>(connections.tickets.size()) - 1;
    connections.tickets[14]->Working(false);
    connections.tickets[last]->Authenticated(false);
    ASSERT_TRUE(connections.Admit("192.0.2.99"));
    ASSERT_TRUE(connections.Admit("192.0.2.98"));
    ASSERT_EQ(connections.ended.size(), 122u);
    EXPECT_EQ(std::vector<int>(connections.ended.begin() + 120, connections.ended.end()), (std::vector<int>{14, last}));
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

// A lab that opens a connection per request holds several at once in their handshakes: a
// newcomer of an address whose token was never valid ends none of them, up to the lab's
// few, and a newcomer of the lab ends an outsider's. Nothing to end: refused.
TEST(ConnectionAdmission, AKnownAddressKeepsItsFewConnectionsWithoutProofAgainstNewcomersOfOthers) {
    enum class Ends { Lab, Outsider, Nothing };
    const struct {
        const char* what;
        const char* token;  // where the lab's valid token came from
        bool valid;
        const char* lab;    // where the lab's connections without proof yet come from
        std::size_t labUnproven;
        std::size_t outsiders;  // an outsider's, one from each address
        const char* newcomer;
        bool newcomerKnown;
        Ends ends;
    } cases[] = {
        {"an outsider's newcomer", "198.51.100.7", true, "198.51.100.7", 4, 8, "192.0.2.200", false, Ends::Outsider},
        {"past the lab's few", "198.51.100.7", true, "198.51.100.7", 5, 8, "192.0.2.200", false, Ends::Lab},
        {"the lab's newcomer", "198.51.100.7", true, "198.51.100.7", 4, 8, "198.51.100.7", false, Ends::Outsider},
        {"the lab's newcomer, no outsider's", "198.51.100.7", true, "198.51.100.7", 3, 0, "198.51.100.7", false,
         Ends::Lab},
        {"an outsider's newcomer, no outsider's", "198.51.100.7", true, "198.51.100.7", 3, 0, "192.0.2.200", false,
         Ends::Nothing},
        {"another known address's newcomer, no outsider's", "198.51.100.7", true, "198.51.100.7", 3, 0, "203.0.113.200",
         true, Ends::Nothing},
        {"a refused token", "198.51.100.7", false, "198.51.100.7", 4, 8, "192.0.2.200", false, Ends::Lab},
        {"an IPv4 token mapped into IPv6", "::ffff:198.51.100.7", true, "198.51.100.7", 4, 8, "::ffff:192.0.2.200",
         false, Ends::Outsider},
        {"a token of another address of the lab's /64", "2001:db8:1:2::1", true, "2001:db8:1:2::99", 4, 8,
         "2001:db8:7::1", false, Ends::Outsider},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connections connections(SmallLimits());
        ASSERT_TRUE(connections.Admit(c.token));
        connections.tickets.back()->Authenticated(c.valid);
        // Kept open by a request being answered, whatever its token.
        connections.tickets.back()->Working(true);
        if (c.newcomerKnown) {
            ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, c.newcomer));
        }
        // The lab's are the idlest.
        std::set<int> lab;
        for (std::size_t n = 0; n < c.labUnproven; ++n) {
            lab.insert(static_cast<int>(connections.tickets.size()));
            ASSERT_TRUE(connections.Admit(c.lab));
        }
        LetTheClockTick();
        for (std::size_t n = 0; n < c.outsiders; ++n)
            ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n + 1)));
        ASSERT_NO_FATAL_FAILURE(FillWithWorkingConnections(connections));

        const bool admitted = connections.Admit(c.newcomer);
        EXPECT_EQ(admitted, c.ends != Ends::Nothing);
        if (c.ends == Ends::Nothing) {
            EXPECT_TRUE(connections.ended.empty());
            continue;
        }
        ASSERT_EQ(connections.ended.size(), 1u);
        EXPECT_EQ(lab.count(connections.ended[0]) != 0, c.ends == Ends::Lab) << connections.ended[0];
        EXPECT_EQ(connections.admission->OpenRemote(), connections.admission->Limits().remote);
    }
}

// A lab whose token expired keeps its standing for a while, then makes room as any
// address; and of more known addresses than are remembered, the one whose token came
// longest ago is forgotten first.
TEST(ConnectionAdmission, AKnownAddressIsForgottenAfterAWhileOrWhenTooManyAreKnown) {
    {
        SCOPED_TRACE("token expired");
        AdmissionLimits limits = SmallLimits();
        limits.knownFor = 1s;
        Connections connections(limits);
        ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, "198.51.100.7"));
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(connections.Admit("198.51.100.7"));
        LetTheClockTick();
        for (int n = 0; n < 4; ++n) ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n + 1)));
        ASSERT_NO_FATAL_FAILURE(FillWithWorkingConnections(connections));
        ASSERT_TRUE(connections.Admit("192.0.2.100"));
        ASSERT_EQ(connections.ended, std::vector<int>{4});
        // Its next request carries the expired token: the address stays known a while.
        connections.tickets[0]->Authenticated(false);
        ASSERT_TRUE(connections.Admit("192.0.2.101"));
        ASSERT_EQ(connections.ended, (std::vector<int>{4, 5}));
        std::this_thread::sleep_for(1100ms);
        ASSERT_TRUE(connections.Admit("192.0.2.102"));
        EXPECT_EQ(connections.ended, (std::vector<int>{4, 5, 0}));
    }
    {
        SCOPED_TRACE("too many known");
        AdmissionLimits limits = SmallLimits();
        limits.knownAddresses = 2;
        Connections connections(limits);
        // Three labs, each with two connections without proof yet.
        const std::vector<std::string> labs{"198.51.100.1", "198.51.100.2", "198.51.100.3"};
        for (const std::string& address : labs) {
            ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, address));
            // Its next request, still being answered, carries an expired token: only the
            // memory of the valid one keeps the address known.
            connections.tickets.back()->Working(true);
            connections.tickets.back()->Authenticated(false);
            ASSERT_TRUE(connections.Admit(address));
            ASSERT_TRUE(connections.Admit(address));
            LetTheClockTick();
        }
        ASSERT_NO_FATAL_FAILURE(FillWithWorkingConnections(connections));
        // The first lab was forgotten: its two make room for newcomers that are answered
        // at once, then nothing may be ended.
        for (const char* newcomer : {"192.0.2.100", "192.0.2.101"}) {
            ASSERT_TRUE(connections.Admit(newcomer));
            connections.tickets.back()->Working(true);
        }
        EXPECT_FALSE(connections.Admit("192.0.2.102"));
        EXPECT_EQ(connections.ended, (std::vector<int>{1, 2}));
        // Its token comes again: the second lab's came longest ago now.
        connections.tickets[0]->Authenticated(true);
        ASSERT_TRUE(connections.Admit("192.0.2.103"));
        EXPECT_EQ(connections.ended, (std::vector<int>{1, 2, 4}));
    }
}

// A subscriber presents its token once, when it connects: its address stays known while
// that connection lasts, however long, and for a while after it ends, so that it can
// reconnect after a blip in the middle of a flood.
TEST(ConnectionAdmission, ASubscribersAddressStaysKnownWhileItsConnectionLastsAndAWhileAfter) {
    AdmissionLimits limits = SmallLimits();
    limits.knownFor = 1s;
    Connections connections(limits);
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, "198.51.100.7"));
    std::this_thread::sleep_for(1100ms);
    // Its client reconnects before the service saw the old connection go: the new one is
    // the idlest without proof.
    ASSERT_TRUE(connections.Admit("198.51.100.7"));
    LetTheClockTick();
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n + 1)));
    ASSERT_NO_FATAL_FAILURE(FillWithWorkingConnections(connections));
    const auto labEnded = [&] { return std::count(connections.ended.begin(), connections.ended.end(), 1) != 0; };
    ASSERT_TRUE(connections.Admit("192.0.2.100"));
    ASSERT_EQ(connections.ended.size(), 1u);
    EXPECT_FALSE(labEnded());

    // The old connection goes: the standing lasts from then on.
    connections.tickets[0].reset();
    for (int n = 101; n < 106; ++n) ASSERT_TRUE(connections.Admit("192.0.2." + std::to_string(n)));
    EXPECT_FALSE(labEnded());
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(connections.Admit("192.0.2.106"));
    EXPECT_TRUE(labEnded());
}

// Newcomers of many outsiders on several threads at once end only each other's, while the
// lab's requests present its token again.
TEST(ConnectionAdmission, NewcomersAtOnceEndNoneOfAKnownLabsConnections) {
    Connections connections(SmallLimits());
    ASSERT_NO_FATAL_FAILURE(PresentAValidToken(connections, "198.51.100.7"));
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(connections.Admit("198.51.100.7"));
    std::atomic<int> labEnded{0};
    for (std::size_t n = 1; n < connections.tickets.size(); ++n) connections.tickets[n]->SetEnd([&] { ++labEnded; });
    std::atomic<int> refused{0};
    std::atomic<bool> done{false};
    std::thread lab([&] {
        while (!done) connections.tickets[0]->Authenticated(true);
    });
    std::vector<std::thread> outsiders;
    for (int t = 0; t < 4; ++t)
        outsiders.emplace_back([&, t] {
            std::vector<std::shared_ptr<AdmissionTicket>> held;
            for (int n = 0; n < 300; ++n) {
                const std::string address = "192.0.2." + std::to_string(t * 50 + n % 50 + 1);
                auto ticket = connections.admission->Admit(Address(address.c_str()));
                if (!ticket)
                    ++refused;
                else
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

}  // namespace
