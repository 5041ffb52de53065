// A hub that was read completely goes through the hiccups of a real line, and the
// engine follows it again once each ends: silences short and long, garbage, a reboot
// that loses what was typed meanwhile, a stream without line ends, and a link reset in
// the middle of the reads that follow an activation.
#include "DeviceControlBytes.h"
#include "HubFixture.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/device/HubErrorCategories.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using test::ConnectionCounter;
using test::Eventually;

class HubRecovery : public test::HubFixture {
protected:
    void SetUp() override { OpenReadHub(); }

    // A change on the hub shows in the hub's records within `limit`.
    bool Follows(std::size_t port, std::chrono::milliseconds limit = 5s) {
        const int milliAmps = m_nextMilliAmps += 10;
        EXPECT_EQ(m_sim.Control("port " + std::to_string(port) + " attach " + std::to_string(milliAmps)), "ok");
        return Eventually(
            [&] {
                const auto slot = m_hub->GetSlotState(port);
                return slot && slot->m_milliAmps == milliAmps;
            },
            limit);
    }
    void Silent(bool on) {
        m_sim.ModifyFaults([on](hubsim::Faults& faults) { faults.m_silent = on; });
    }

    int m_nextMilliAmps = 100;
};

// Shorter than the time after which a hub counts as unresponsive: the reply is given
// up after 2 s, and the next command goes out at once, so polling goes on by itself.
TEST_F(HubRecovery, PollingResumesAfterAShortSilence) {
    ConnectionCounter connections(*m_hub);
    ASSERT_TRUE(Follows(1));
    Silent(true);
    std::this_thread::sleep_for(2500ms);
    Silent(false);
    EXPECT_TRUE(Follows(2));
    EXPECT_EQ(connections.m_disconnects.load(), 0) << "no link reset was needed";
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Active);
}

TEST_F(HubRecovery, PollingResumesAfterGarbage) {
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_garbage = true; });
    std::this_thread::sleep_for(2500ms);
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_garbage = false; });
    EXPECT_TRUE(Follows(2));
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Active);
}

// A controller that resets loses the line end typed during the reboot: its new prompt
// comes without one, and only the next command (or an empty line) completes it.
TEST_F(HubRecovery, RebootThatLostItsInputIsFollowedAgain) {
    ConnectionCounter connections(*m_hub);
    ASSERT_TRUE(m_hub->Reboot(nullptr));
    ASSERT_TRUE(m_sim.WaitForCommand("reboot", 5s));
    EXPECT_TRUE(Follows(4));
    EXPECT_TRUE(Eventually([&] { return m_hub->GetData_health()->m_rebooted; }));
    EXPECT_EQ(connections.m_disconnects.load(), 0);
}

// A hub that answers nothing is shown unresponsive and reported dead, its link reset
// and tried again until it answers; then it is alive and followed again.
TEST_F(HubRecovery, HubThatStopsAnsweringIsUnresponsiveUntilItAnswersAgain) {
    m_log.Clear();
    Silent(true);
    ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceStatus() == api::DeviceStatus::Unresponsive; }, 10s));
    EXPECT_FALSE(m_log.Matching("Hub has become unresponsive, notifying: Velquor8S (SIM00001)").empty());
    ASSERT_TRUE(m_discovery->WaitFor([&] { return !m_discovery->m_reports.empty(); }));
    EXPECT_TRUE(m_discovery->Reports().front().m_dead);
    // Still unresponsive while the link is reset and tries again and again.
    const unsigned opens = m_sim.SlaveOpens();
    EXPECT_TRUE(Eventually([&] { return m_sim.SlaveOpens() >= opens + 2; })) << "the link was reset and tried again";
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Unresponsive);

    Silent(false);
    ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceStatus() == api::DeviceStatus::Active; }, 5s));
    EXPECT_FALSE(m_hub->GetConnectionErrorCode());
    ASSERT_TRUE(m_discovery->WaitFor([&] { return !m_discovery->m_reports.back().m_dead; }));
    EXPECT_FALSE(m_log.Matching("Hub no longer unresponsive, notifying: Velquor8S (SIM00001)").empty());
    EXPECT_TRUE(Follows(5));
}

// A hub whose model carries a bell, a backspace and a clear screen in C1 form (a reply
// with an escape byte is taken for a live view and never read), on a USB serial chip
// whose serial number carries line breaks and a C1 control.
class HubWithControlBytes : public HubRecovery {
protected:
    void SetUp() override {
        m_sim.Modify([](hubsim::HubModel& model) { model.m_model = "PWNED\x07Velquor\x08\xc2\x9b" "2J"; });
        OpenReadHub(test::kEvilSerialBytes);
    }
};

// The lines that tell the operator the hub stopped and started answering again write
// its model as it is kept (marked, its control bytes escaped) and its serial number
// escaped.
TEST_F(HubWithControlBytes, ItsStopAndReturnAreLoggedEscaped) {
    m_log.Clear();
    Silent(true);
    ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceStatus() == api::DeviceStatus::Unresponsive; }, 10s));
    Silent(false);
    ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceStatus() == api::DeviceStatus::Active; }, 5s));
    const std::string model = R"(<corrupted value 'PWNED\x07Velquor\x08)";
    const std::string serial = std::string("2J'> (") + test::kShownSerial + ")";
    for (const std::string line :
         {"Hub has become unresponsive, notifying: ", "Hub no longer unresponsive, notifying: "}) {
        const auto found = m_log.Matching(line);
        ASSERT_EQ(found.size(), 1u) << line;
        const std::string& message = found.front().message;
        EXPECT_NE(message.find(line + model), std::string::npos) << message;
        EXPECT_NE(message.find(serial), std::string::npos) << message;
        test::ExpectNoDeviceBytes(message);
    }
}

// A model whose only control byte is DEL is kept as it came (Windows-1252 text of
// printable width), so the lines of its stop and return must escape it themselves.
class HubWithDeleteInItsModel : public HubRecovery {
protected:
    void SetUp() override {
        m_sim.Modify([](hubsim::HubModel& model) { model.m_model = "PWNED\x7FVelquor"; });
        OpenReadHub();
    }
};

TEST_F(HubWithDeleteInItsModel, ItsStopAndReturnAreLoggedWithoutTheRawByte) {
    m_log.Clear();
    Silent(true);
    ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceStatus() == api::DeviceStatus::Unresponsive; }, 10s));
    Silent(false);
    ASSERT_TRUE(Eventually([&] { return m_hub->GetDeviceStatus() == api::DeviceStatus::Active; }, 5s));
    for (const std::string line :
         {"Hub has become unresponsive, notifying: ", "Hub no longer unresponsive, notifying: "}) {
        const auto found = m_log.Matching(line);
        ASSERT_EQ(found.size(), 1u) << line;
        EXPECT_EQ(found.front().message.find('\x7F'), std::string::npos)
            << testing::PrintToString(found.front().message);
        EXPECT_NE(found.front().message.find(R"(PWNED\x7FVelquor)"), std::string::npos)
            << testing::PrintToString(found.front().message);
    }
}

// 20 MB without a line end: dropped as one line, logged once, and the hub read again.
TEST_F(HubRecovery, StreamWithoutLineEndIsDroppedAndTheHubFollowedAgain) {
    m_log.Clear();
    ASSERT_EQ(m_sim.Control("flood 20000000"), "ok");
    ASSERT_TRUE(Eventually([&] { return !m_log.Matching("Dropped a line of more than 65536 bytes").empty(); }, 20s));
    EXPECT_TRUE(Follows(6, 10s));
    EXPECT_EQ(m_log.Matching("Dropped a line of more than").size(), 1u);
}

// The reads that follow an activation are forced until their replies are parsed: a
// link reset that drops them from the queue does not leave the hub unread.
TEST_F(HubRecovery, ResetDuringTheReadsAfterActivationStillReadsTheHub) {
    api::DeviceAccessor accessor(m_hub.get());
    api::DeviceHandle handle(&accessor);
    m_hub->Lock();
    ASSERT_EQ(m_sim.Control("identity firmware 1.80"), "ok");
    ASSERT_EQ(m_sim.Control("fault delay 300 id"), "ok");
    m_sim.ClearCommands();
    m_hub->Unlock();
    ASSERT_TRUE(m_sim.WaitForCommand("id", 5s));
    m_hub->ResetConnection();
    EXPECT_TRUE(Eventually([&] { return m_hub->GetData_id()->m_firmwareRevision == "1.80"; }, 10s));
}

}  // namespace
