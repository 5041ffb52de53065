// Which connections a server keeps: the caps below the descriptor limit, the room kept for
// this computer, and the oldest unanswered connection of one address making room.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "qdrmhttp/server/ConnectionAdmission.h"

namespace {

using qdrm::http::AdmissionLimits;
using qdrm::http::AdmissionTicket;
using qdrm::http::ConnectionAdmission;
using qdrm::test::CapturingAppender;

boost::asio::ip::address Address(const char* text) { return boost::asio::ip::make_address(text); }

// Admits a connection from `address` whose end is counted in `ended`.
std::shared_ptr<AdmissionTicket> Admit(ConnectionAdmission& admission, const char* address, std::vector<int>& ended,
                                       int number) {
    auto ticket = admission.Admit(Address(address));
    if (ticket) ticket->SetEnd([&ended, number] { ended.push_back(number); });
    return ticket;
}

TEST(ConnectionAdmission, LimitsLeaveRoomForTheServicesFilesAndThisComputer) {
    for (const std::size_t descriptors : {std::size_t{64}, std::size_t{256}, std::size_t{1024}, std::size_t{10240}}) {
        const AdmissionLimits limits = AdmissionLimits::FromDescriptorLimit(descriptors);
        SCOPED_TRACE(descriptors);
        EXPECT_GT(limits.total, 0u);
        EXPECT_LE(limits.total + 32, descriptors);
        EXPECT_GT(limits.remote, 0u);
        EXPECT_LT(limits.remote, limits.total);
        EXPECT_EQ(limits.unansweredPerAddress, qdrm::http::kMaxUnansweredPerAddress);
    }
}

TEST(ConnectionAdmission, TheOldestUnansweredConnectionOfAnAddressMakesRoom) {
    CapturingAppender::Instance().Clear();
    AdmissionLimits limits = AdmissionLimits::ForConnections(1000);
    limits.unansweredPerAddress = 3;
    auto admission = std::make_shared<ConnectionAdmission>(limits);
    std::vector<int> ended;
    std::vector<std::shared_ptr<AdmissionTicket>> tickets;
    for (int n = 0; n < 3; ++n) tickets.push_back(Admit(*admission, "192.0.2.7", ended, n));
    // Another address and this computer count apart.
    auto other = Admit(*admission, "198.51.100.1", ended, 100);
    std::vector<std::shared_ptr<AdmissionTicket>> local;
    for (int n = 0; n < 5; ++n) local.push_back(Admit(*admission, "127.0.0.1", ended, 200 + n));
    EXPECT_TRUE(ended.empty());

    tickets.push_back(Admit(*admission, "192.0.2.7", ended, 3));
    EXPECT_EQ(ended, std::vector<int>{0});
    // One that completed a request is no longer at risk: the next oldest goes.
    tickets[1]->Completed();
    tickets.push_back(Admit(*admission, "192.0.2.7", ended, 4));
    tickets.push_back(Admit(*admission, "192.0.2.7", ended, 5));
    EXPECT_EQ(ended, (std::vector<int>{0, 2}));
    // A connection that closed by itself frees its place.
    tickets[3].reset();
    tickets.push_back(Admit(*admission, "192.0.2.7", ended, 6));
    EXPECT_EQ(ended, (std::vector<int>{0, 2}));
    EXPECT_FALSE(CapturingAppender::Instance().Matching("192.0.2.7 opened more than 3 connections").empty());
}

TEST(ConnectionAdmission, OtherComputersStopShortOfTheCapAndThisComputerReachesIt) {
    CapturingAppender::Instance().Clear();
    const AdmissionLimits limits = AdmissionLimits::ForConnections(40);
    ASSERT_LT(limits.remote, limits.total);
    auto admission = std::make_shared<ConnectionAdmission>(limits);
    std::vector<std::shared_ptr<AdmissionTicket>> remote, local;
    // Each from an address of its own: the cap per address plays no part.
    for (std::size_t n = 0; n < limits.remote; ++n) {
        remote.push_back(admission->Admit(Address(("10.0.0." + std::to_string(n + 1)).c_str())));
        ASSERT_TRUE(remote.back()) << n;
    }
    EXPECT_FALSE(admission->Admit(Address("10.0.1.1")));
    EXPECT_FALSE(admission->Admit(Address("2001:db8::5")));
    while (admission->Open() < limits.total) {
        local.push_back(admission->Admit(Address("127.0.0.1")));
        ASSERT_TRUE(local.back());
    }
    EXPECT_FALSE(admission->Admit(Address("127.0.0.1")));
    // Refusals are one episode in the log.
    EXPECT_EQ(CapturingAppender::Instance().Matching("Refusing connections: too many open: ").size(), 1u);

    // Closed connections free their room, for their kind.
    local.pop_back();
    EXPECT_FALSE(admission->Admit(Address("10.0.1.1")));
    local.push_back(admission->Admit(Address("127.0.0.1")));
    EXPECT_TRUE(local.back());
    remote.pop_back();
    remote.push_back(admission->Admit(Address("10.0.1.1")));
    EXPECT_TRUE(remote.back());
    EXPECT_EQ(admission->Open(), limits.total);
    // The episode ends once a tenth of the room is free again.
    EXPECT_TRUE(CapturingAppender::Instance().Matching("Refusing connections: too many open: over").empty());
    local.clear();
    remote.resize(remote.size() - remote.size() / 10 - 1);
    EXPECT_EQ(admission->Open(), remote.size());
    EXPECT_EQ(CapturingAppender::Instance().Matching("Refusing connections: too many open: over, after 4 times").size(), 1u);
}

}  // namespace
