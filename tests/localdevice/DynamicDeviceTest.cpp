// A composite hub over two simulated hubs of 8 and 15 ports that a fake hub discovery
// keeps: port numbering, commands to one member or to all, merged readings and state,
// reboot order, and members that are missing.
#include <algorithm>
#include <mutex>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FakeDiscovery.h"
#include "FakeUSBTree.h"
#include "HubFixture.h"
#include "ScopedJobPool.h"
#include "TestLocalDevice.h"
#include "hubsim/HubSimulator.h"
#include "qdrmapi/device/DynamicDevice.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using api::data::SanitisedPortMode;
using common::DeviceConnectionState;
using test::Eventually;
using test::TestLocalDevice;
using Lines = std::vector<std::string>;
using ErrorText = api::Device::ErrorText;

// Every reboot any member was asked for, in order.
struct RebootLog {
    // Guards m_hubs. MemberHub::Reboot appends under it and the reboot test compares under it, so
    // the list is not read while a hub is still writing to it.
    std::mutex m_mutex;
    std::vector<std::string> m_hubs;
};

// Adds one thing to the test device: its serial number goes into the fixture's shared log when a
// reboot is asked for. The log is held by reference, so it must outlive the hub.
class MemberHub : public TestLocalDevice {
public:
    MemberHub(const common::ConnectionDescriptor& descriptor, RebootLog& reboots)
        : TestLocalDevice(descriptor, test::QuickLinkTiming(), Parsers::Registered), m_reboots(reboots) {}
    // The link's worker calls this object until it is stopped.
    ~MemberHub() override {
        // Done here and not left to the base class: once this body ends, the object is no longer a
        // MemberHub, and a late call from the worker would meet a half-destroyed object.
        CancelPendingDeactivation();
        Shutdown();
    }
    // Logs first and forwards afterwards, so a member that was asked appears in the log whatever
    // the base class returns. The inner scope releases the mutex before the base call, which
    // therefore runs without it.
    bool Reboot(const ErrorText& error) override {
        {
            std::lock_guard lock(m_reboots.m_mutex);
            // The serial comes from the descriptor, which AddMember fills from the simulator's
            // model, so the entries read SIMA or SIMB.
            m_reboots.m_hubs.push_back(GetDescriptor().GetSerialNumber());
        }
        return TestLocalDevice::Reboot(error);
    }

private:
    RebootLog& m_reboots;
};

class Composite : public ::testing::Test {
protected:
    // The first simulator has 8 ports and the second 15, so composite ports 1-8 belong to the
    // first member and 9-23 to the second. The expected numbers in the tests rest on this split.
    Composite()
        : m_first(hubsim::MakeHubModel("Velquor8S", "SIMA")), m_second(hubsim::MakeHubModel("Velquor15S", "SIMB")) {}
    // Members are destroyed in reverse order of declaration, which would end the reboot log and
    // the simulators before discovery and its hubs. So the composite lets go of its handles first,
    // then the hubs are destroyed while everything they refer to still exists.
    ~Composite() override {
        m_composite.reset();
        m_discovery->ClearHubs();
    }

    // The member hub of a simulator, kept by discovery; opened and read unless `open` is false.
    MemberHub& AddMember(hubsim::HubSimulator& sim, bool open = true) {
        const std::string serial = sim.Model().m_serialNumber;
        // Discovery owns the hub, and the returned reference is good until ClearHubs. The
        // simulator's path in the descriptor is the same one MakeComposite gives as a member
        // address, which is how the two are matched.
        auto& hub = m_discovery->AddHub(
            std::make_unique<MemberHub>(test::SerialDescriptor(sim.SlavePath(), serial.c_str()), m_reboots));
        if (open) {
            hub.Init();
            // An EXPECT, because ASSERT can't be used in a function that returns a value. A hub
            // that was never read is reported here, and the test goes on.
            EXPECT_TRUE(test::WaitUntilRead(hub)) << serial << " was never read";
        }
        return hub;
    }
    // Names both simulators' paths whether or not AddMember was called for them. A test gets a
    // missing member by leaving out that call. The order of the addresses sets the order of the
    // members and thus the port numbering.
    void MakeComposite(const char* name = "Dynamic:bench") {
        common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Dynamic, "composite-1");
        descriptor.SetName(name);
        descriptor.SetDynamicAddresses(m_first.SlavePath(), m_second.SlavePath());
        m_composite = std::make_unique<api::DynamicDevice>(descriptor);
    }
    static ErrorText Text() { return std::make_shared<std::string>(); }
    static Lines Sent(const hubsim::HubSimulator& sim) { return test::WithoutOwnReadsOfUnplacedHub(sim.Commands()); }
    // Opening and reading a member also talks to its simulator. Tests clear the record after the
    // setup so they can compare the complete list of commands.
    void ClearCommands() {
        m_first.ClearCommands();
        m_second.ClearCommands();
    }

    test::CapturingAppender& m_log = test::CapturingAppender::Instance();
    // Declared ahead of discovery, the simulators and the composite, so it is destroyed after
    // them.
    test::ScopedJobPool m_pool;
    test::ScopedDiscovery m_discovery;
    hubsim::HubSimulator m_first;
    hubsim::HubSimulator m_second;
    RebootLog m_reboots;
    std::unique_ptr<api::DynamicDevice> m_composite;
};

TEST_F(Composite, PortsOfTheSecondMemberFollowTheFirst) {
    AddMember(m_first);
    MemberHub& second = AddMember(m_second);
    MakeComposite();
    // 8 + 15 ports.
    EXPECT_EQ(m_composite->GetPortCount(), 23u);
    EXPECT_EQ(m_discovery->m_openRequests, (Lines{m_first.SlavePath(), m_second.SlavePath()}));
    ClearCommands();

    const ErrorText error = Text();
    // Ports 8 and 9 sit on either side of the border, and 23 and 24 on either side of the end. The
    // first member's 8 ports are subtracted for the second: 9 becomes 1 and 23 becomes 15.
    EXPECT_TRUE(m_composite->SetModePort(error, 8, SanitisedPortMode::Charge)) << *error;
    EXPECT_TRUE(m_composite->SetModePort(error, 9, SanitisedPortMode::Off)) << *error;
    EXPECT_TRUE(m_composite->SetModePort(error, 23, SanitisedPortMode::Charge)) << *error;
    EXPECT_FALSE(m_composite->SetModePort(error, 24, SanitisedPortMode::Charge));
    EXPECT_EQ(*error, "Did not find hub for port 24 on dynamic hub composite-1 with 23 ports");
    // Whole lists are compared, so this also shows that the refused port 24 sent nothing to either
    // member.
    EXPECT_EQ(Sent(m_first), Lines{"mode c 8"});
    EXPECT_EQ(Sent(m_second), (Lines{"mode o 1", "mode c 15"}));

    // Port 9 is the second member's port 1: switched there, read back, shown as port 9.
    EXPECT_EQ(m_second.Model().m_ports[0].m_mode, 'o');
    // The new mode reaches the composite when the member has read its ports again, hence the wait.
    // It is an ASSERT because the next check dereferences the slot state.
    ASSERT_TRUE(Eventually([&] {
        const auto port = m_composite->GetSlotState(9);
        return port && port->m_sanitisedMode == SanitisedPortMode::Off;
    }));
    EXPECT_EQ(m_composite->GetSlotState(9)->m_port, 9);
    EXPECT_EQ(second.GetSlotState(1)->m_port, 1) << "the member's own record is not renumbered";
    EXPECT_FALSE(m_composite->GetSlotState(24));
}

TEST_F(Composite, WholeHubCommandsReachEveryMember) {
    AddMember(m_first);
    AddMember(m_second);
    MakeComposite();
    ClearCommands();
    const ErrorText error = Text();
    EXPECT_TRUE(m_composite->ClearErrorFlags(error)) << *error;
    EXPECT_TRUE(m_composite->SetRemoteControl(error, "keys")) << *error;
    EXPECT_TRUE(m_composite->Beep(error, 120)) << *error;
    // Hubs without a proxy board refuse these, but each port goes to its member.
    m_composite->SetRGBControl(error, true, 7, 10);
    // The range 7-10 is split into one command per port: 7 and 8 go to the first member, 9 and 10
    // to the second as 1 and 2. The beep is in this list only: one member sounding is enough for
    // the composite to report success.
    EXPECT_EQ(Sent(m_first), (Lines{"cef", "remote keys", "beep 120", "proxy rgb start 7-7", "proxy rgb start 8-8"}));
    EXPECT_EQ(Sent(m_second), (Lines{"cef", "remote keys", "proxy rgb start 1-1", "proxy rgb start 2-2"}));
}

TEST_F(Composite, RebootStartsWithTheLastMember) {
    AddMember(m_first);
    AddMember(m_second);
    MakeComposite();
    EXPECT_TRUE(m_composite->Reboot(Text()));
    // Each simulator keeps its own record, so these waits show that both were reached but not in
    // which order. The order is read from the shared log.
    EXPECT_TRUE(m_first.WaitForCommand("reboot", 5s));
    EXPECT_TRUE(m_second.WaitForCommand("reboot", 5s));
    std::lock_guard lock(m_reboots.m_mutex);
    EXPECT_EQ(m_reboots.m_hubs, (Lines{"SIMB", "SIMA"}));
}

TEST_F(Composite, ReadingsAreMerged) {
    // The values are set before the members are opened, so their first reading already carries
    // them.
    m_first.Modify([](hubsim::HubModel& hub) {
        hub.m_health.m_5v = {5.12f, 5.01f, 5.20f, 0};
        hub.m_health.m_temperature = {31.0f, 20.0f, 35.0f, 0};
    });
    m_second.Modify([](hubsim::HubModel& hub) {
        hub.m_health.m_5v = {5.30f, 4.90f, 5.18f, 2};
        hub.m_health.m_temperature = {29.0f, 22.0f, 41.0f, 0};
        hub.m_health.m_rebooted = true;
    });
    AddMember(m_first);
    AddMember(m_second);
    MakeComposite("Dock:SIMA:SIMB");
    // Current and max take the larger value, min the smaller. For 5 V that is 5.30 of 5.12 and
    // 5.30, 4.90 of 5.01 and 4.90, 5.20 of 5.20 and 5.18. The results come from different members,
    // so copying one member's record would fail. A flag or a reboot mark on one member is enough
    // to show in the result.
    const api::data::health health = m_composite->GetCombinedDynamicData_health();
    EXPECT_FLOAT_EQ(health.m_5vOne.m_current, 5.30f);
    EXPECT_FLOAT_EQ(health.m_5vOne.m_min, 4.90f);
    EXPECT_FLOAT_EQ(health.m_5vOne.m_max, 5.20f);
    EXPECT_EQ(health.m_5vOne.m_flags, 2);
    EXPECT_FLOAT_EQ(health.m_temperature.m_current, 31.0f);
    EXPECT_FLOAT_EQ(health.m_temperature.m_max, 41.0f);
    EXPECT_TRUE(health.m_rebooted);

    EXPECT_EQ(m_composite->GetHardware(), "Fenwelt");
    EXPECT_EQ(m_composite->GetData_id()->m_serialNumber, "SIMA") << "the first member's identity";
    EXPECT_TRUE(m_composite->IsReady());
    EXPECT_TRUE(m_composite->IsSlotStateReady()) << "both members' port states are in";
    EXPECT_EQ(m_composite->GetDeviceState(), DeviceConnectionState::Connected);
}

// The first member is a member like the others: its errors are shown and cleared.
TEST_F(Composite, FirstMembersErrorsAreNotSkipped) {
    MemberHub& first = AddMember(m_first);
    AddMember(m_second);
    MakeComposite();
    EXPECT_FALSE(m_composite->GetConnectionErrorCode());
    // The fault is in place before the member gets a command to answer. The error code arrives
    // through the link, so the test waits for it.
    m_first.ModifyFaults([](hubsim::Faults& f) { f.m_fatalLine = "*FATAL ERROR E12: rail fault"; });
    first.Beep(Text(), 1);
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(first.GetConnectionErrorCode()); }));
    EXPECT_EQ(m_composite->GetConnectionErrorCode(), first.GetConnectionErrorCode());
    // Clearing through the composite must reach the member itself, which the next line checks on
    // the member and not on the composite.
    m_composite->ClearConnectionErrorCode();
    EXPECT_FALSE(first.GetConnectionErrorCode());
}

// A member that discovery could not open keeps its place and counts as not ready; no
// operation fails on it other than by saying so.
TEST_F(Composite, MissingMemberCountsAsNotReady) {
    AddMember(m_first);
    MakeComposite();
    ClearCommands();
    const std::string notReady = "Hub " + m_second.SlavePath() + " was not ready in dynamic hub composite-1";
    const ErrorText error = Text();
    // A missing member adds no ports, so the count is 8 and not 23.
    EXPECT_EQ(m_composite->GetPortCount(), 8u);
    EXPECT_TRUE(m_composite->SetModePort(error, 3, SanitisedPortMode::Charge)) << *error;
    // Port 9 lies past the 8 known ports, but a missing member could hold it. The text therefore
    // says that the hub was not ready, unlike the "Did not find hub" text when all members are
    // present.
    EXPECT_FALSE(m_composite->SetModePort(error, 9, SanitisedPortMode::Charge));
    EXPECT_EQ(*error, notReady);
    // False because one member is missing, yet the first member still gets its command, as the
    // list at the end shows.
    EXPECT_FALSE(m_composite->ClearErrorFlags(error));
    EXPECT_EQ(*error, notReady);
    EXPECT_FALSE(m_composite->Reboot(error)) << "the missing last member is met first";
    EXPECT_FALSE(m_composite->AllGates(error, api::data::GateControl::Open));
    EXPECT_FALSE(m_composite->RebootDevices(error));
    EXPECT_FALSE(m_composite->IsReady());
    EXPECT_FALSE(m_composite->IsSlotStateReady());
    EXPECT_FALSE(m_composite->GetSlotState(9));
    EXPECT_EQ(m_composite->GetData_proxy_state(9).m_state, api::data::GateData{}.m_state);
    EXPECT_EQ(m_composite->GetData_bd()->m_portCount, 8u);
    // The results are ignored: these two calls just have to return with a member missing.
    m_composite->GetEndPointMemoryUsage(true);
    m_composite->GetCloudStorageHash();
    // ClearErrorFlags and AllGates went on to the member that is there. Neither Reboot nor
    // RebootDevices left a command here.
    EXPECT_EQ(Sent(m_first), (Lines{"mode c 3", "cef", "proxy gate open all"}));
}

TEST_F(Composite, WithoutMembersItHasItsOwnEmptyRecords) {
    MakeComposite();
    const ErrorText error = Text();
    EXPECT_FALSE(m_composite->Beep(error, 1));
    // With both members missing, the text names the first, which is the one a beep goes to.
    EXPECT_EQ(*error, "Hub " + m_first.SlavePath() + " was not ready in dynamic hub composite-1");
    EXPECT_EQ(m_composite->GetData_id()->m_model, "");
    EXPECT_FALSE(m_composite->GetData_health()->IsValid());
    EXPECT_EQ(m_composite->GetControlLocationID(), api::InvalidLocationID);
    EXPECT_EQ(m_composite->GetPortCount(), 0u);
    EXPECT_TRUE(m_composite->GetFirmwareRequirements(false).empty());
    EXPECT_FALSE(m_composite->GetCombinedDynamicData_health().IsValid());
    EXPECT_EQ(&m_composite->GetDeviceData().m_device, m_composite.get());
}

// A view of a member's record keeps the member open after the composite let go of it.
TEST_F(Composite, ViewOfAMembersRecordKeepsTheMember) {
    MemberHub& first = AddMember(m_first);
    AddMember(m_second);
    MakeComposite();
    ASSERT_TRUE(first.IsActivated()) << "the composite's handle opened it";
    {
        // The view holds a handle on the member. The inner scope ends its life before the last
        // check, while discovery still owns the hub, so `first` stays valid.
        const auto identity = m_composite->GetData_id();
        m_composite->OnHubPhysicallyRemoved();
        EXPECT_TRUE(first.IsActivated());
        EXPECT_EQ(identity->m_serialNumber, "SIMA");
    }
    EXPECT_FALSE(first.IsActivated()) << "the last handle went with the view";
}

// The composite adopts a state once every member has reached it; SHUTDOWN at once.
TEST_F(Composite, StateFollowsTheSlowestMember) {
    // Left unopened, so that no real connection changes the states the test sets by hand.
    MemberHub& first = AddMember(m_first, false);
    MemberHub& second = AddMember(m_second, false);
    MakeComposite();
    // Reads the state object of the composite itself. GetDeviceState on the composite answers
    // differently: it gives the most advanced member's state, and the test compares both.
    const auto own = [&] { return m_composite->GetDeviceStatePointer()->GetDeviceState(); };
    first.GetDeviceStatePointer()->SetDeviceState(DeviceConnectionState::Connecting);
    second.GetDeviceStatePointer()->SetDeviceState(DeviceConnectionState::Connecting);
    ASSERT_TRUE(Eventually([&] { return own() == DeviceConnectionState::Connecting; }));
    first.GetDeviceStatePointer()->SetDeviceState(DeviceConnectionState::Connected);
    // Called directly, so the next check needs no wait: the change has been handled, and the
    // second member still being at Connecting holds the composite back.
    m_composite->OnStateChangedNotification(DeviceConnectionState::Connected, 0);
    EXPECT_EQ(own(), DeviceConnectionState::Connecting);
    EXPECT_EQ(m_composite->GetDeviceState(), DeviceConnectionState::Connected) << "the most advanced member";
    second.GetDeviceStatePointer()->SetDeviceState(DeviceConnectionState::Connected);
    ASSERT_TRUE(Eventually([&] { return own() == DeviceConnectionState::Connected; }));
    // A change handled late (the pool runs them in any order) takes nothing back.
    m_composite->OnStateChangedNotification(DeviceConnectionState::Connecting, 1);
    EXPECT_EQ(own(), DeviceConnectionState::Connected);
    // The first member is still Connected, so the composite does not wait for it here.
    second.GetDeviceStatePointer()->SetDeviceState(DeviceConnectionState::Shutdown);
    EXPECT_TRUE(Eventually([&] { return own() == DeviceConnectionState::Shutdown; }));
}

// A member's record shown under the composite's port number still finds its device
// and location on the member's own board.
TEST_F(Composite, RenumberedPortFindsItsDeviceOnTheMembersBoard) {
    test::ScopedUSBTree tree;
    // Ties each simulator's path to a node of its own, so the two members' boards have different
    // locations.
    tree->Add(0x14190000, 0x0403)->SetVirtualSerialPort(m_first.SlavePath());
    tree->Add(0x15190000, 0x0403)->SetVirtualSerialPort(m_second.SlavePath());
    AddMember(m_first);
    MemberHub& second = AddMember(m_second);
    MakeComposite();
    const api::LocationID port1 = second.GetData_bd()->GetLocationIDForPortNumber(1, api::data::PortType::USB2);
    // Port 9 also exists on the second member's own 15-port board. A lookup that used the shown
    // number would land there and not on port 1, so the two locations must differ for the test to
    // tell them apart.
    const api::LocationID port9 = second.GetData_bd()->GetLocationIDForPortNumber(9, api::data::PortType::USB2);
    ASSERT_NE(port1, api::InvalidLocationID);
    ASSERT_NE(port1, port9);
    const auto phone = tree->Add(port1);
    const auto shown = m_composite->GetSlotState(9);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->m_port, 9);
    EXPECT_EQ(shown->GetLocationID(), port1);
    EXPECT_EQ(shown->GetUSBNode(), phone);
    EXPECT_EQ(second.GetSlotState(1)->GetUSBNode(), phone);
}

// A member hub with a fixed endpoint report.
class ReportingHub : public TestLocalDevice {
public:
    ReportingHub(const common::ConnectionDescriptor& descriptor, std::uint64_t ports, EndPointMemoryUsageHub report)
        : TestLocalDevice(descriptor), m_ports(ports), m_report(std::move(report)) {}
    // Overridden because the composite needs the first member's count to number the second's ports
    // on, and these hubs are never opened to read one.
    std::uint64_t GetPortCount() const override { return m_ports; }
    std::vector<EndPointMemoryUsageHub> GetEndPointMemoryUsage(bool) const override { return {m_report}; }

private:
    const std::uint64_t m_ports;
    const EndPointMemoryUsageHub m_report;
};

TEST_F(Composite, EndpointReportsNumberTheSecondMembersPortsOn) {
    const auto report = [](std::int32_t low, std::int32_t high, std::int64_t endpoints) {
        api::Device::EndPointMemoryUsageHub record;
        record.m_selfEndpoints = endpoints;
        // Hardware and location are filled in for both reports, so that finding them empty in the
        // second record means the composite cleared them.
        record.m_hardware = "Velquor";
        record.m_locationID = 0x14100000;
        record.m_ports[low].m_selfEndpoints = 1;
        record.m_ports[high].m_selfEndpoints = 2;
        return record;
    };
    // Added without Init: the port count and the report are fixed, so nothing has to be read from
    // a simulator.
    m_discovery->AddHub(std::make_unique<ReportingHub>(test::SerialDescriptor(m_first.SlavePath()), 8, report(1, 8, 5)));
    m_discovery->AddHub(
        std::make_unique<ReportingHub>(test::SerialDescriptor(m_second.SlavePath()), 15, report(1, 15, 7)));
    MakeComposite();
    const auto records = m_composite->GetEndPointMemoryUsage(false);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].m_selfEndpoints, 5);
    EXPECT_EQ(records[1].m_selfEndpoints, 7);
    std::vector<std::int32_t> ports;
    for (const auto& [port, usage] : records[1].m_ports) ports.push_back(port);
    // The second member's ports 1 and 15 move on by 8. The usage moves with its port: the value 2
    // given to port 15 is found under 23.
    EXPECT_EQ(ports, (std::vector<std::int32_t>{9, 23}));
    EXPECT_EQ(records[1].m_ports.at(23).m_selfEndpoints, 2);
    EXPECT_EQ(records[0].m_ports.count(8), 1u);
    EXPECT_TRUE(records[1].m_hardware.empty());
    EXPECT_EQ(records[1].m_locationID, api::InvalidLocationID);
}

}  // namespace
