// A local hub with its reply parsers against a simulated hub: the hub is read in order,
// every record holds what the hub said, state and health follow the hub every second,
// port errors bring their breakdown, hubs without a proxy board are no longer asked for
// it, and closing and opening the hub asks again for what may have changed.
#include <algorithm>
#include <cmath>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "FakeCloud.h"
#include "FakeUSBTree.h"
#include "HubFixture.h"
#include "TempFolder.h"
#include "qdrmapi/data/MonotonicClock.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/ClientTurn.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/device/LineOutcome.h"
#include "qdrmlib/ClientWork.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using test::Count;
using test::Eventually;
using test::TestLocalDevice;
using Lines = std::vector<std::string>;

class HubReading : public test::HubFixture {
protected:
    // A hub of `model` with its parsers, read completely. Unless `inTree` is false, the
    // USB tree knows the hub's control device, so that its ports can be placed. The
    // simulator is told `control` lines first.
    void OpenRead(const char* model = "Velquor8S", bool inTree = true, const char* group = "-",
                  std::initializer_list<const char*> control = {}) {
        Prepare(model, inTree, group, control);
        OpenReadHub();
    }
    void Prepare(const char* model, bool inTree, const char* group, std::initializer_list<const char*> control) {
        m_sim.Modify([&](hubsim::HubModel& hub) {
            hub = hubsim::MakeHubModel(model, "SIM00001");
            hub.m_group = group;
        });
        for (const char* line : control) ASSERT_EQ(m_sim.Control(line), "ok") << line;
        if (inTree) m_tree->Add(0x14190000, 0x0403)->SetVirtualSerialPort(m_sim.SlavePath());
    }
    std::shared_ptr<const api::data::SlotConnectionState> Port(std::size_t port) { return m_hub->GetSlotState(port); }
    bool RefusesHealth() const { return m_hub->GetReadingState(api::HeldReading::Health) == api::ReadingState::Refused; }
    bool PortStatesCurrent() const { return m_hub->IsReadingCurrent(api::HeldReading::PortStates); }

    test::ScopedUSBTree m_tree;
};

TEST_F(HubReading, HubIsReadInOrderThenStateAndHealthEverySecond) {
    OpenRead();
    // One request of each, in the hub's reading order; "proxy" is refused once for all three.
    const Lines order{"id",     "bd",       "system",      "limits",     "settings_display",
                      "state",  "health",   "proxy id",    "proxy state", "proxy health"};
    // What a loaded machine made the link send before it saw the prompt (the bytes of a
    // first try, then Ctrl-C) comes before the first "id" after the last Ctrl-C.
    const auto read = [&] {
        const Lines received = Received();
        const auto interrupted = std::find(received.rbegin(), received.rend(), "^C").base();
        return Lines(std::find(interrupted, received.end(), "id"), received.end());
    };
    ASSERT_TRUE(Eventually([&] { return read().size() >= order.size(); }));
    const Lines first = read();
    EXPECT_EQ(Lines(first.begin(), first.begin() + static_cast<long>(order.size())), order);
    EXPECT_TRUE(m_hub->IsPolling()) << "polled from the first connection on";

    // Two more polls of each, however slowly a loaded machine ticks; nothing read once
    // is asked again at them.
    const Lines before = Received();
    EXPECT_TRUE(Eventually(
        [&] {
            const Lines now = Received();
            return Count(now, "state") - Count(before, "state") >= 2 &&
                   Count(now, "health") - Count(before, "health") >= 2;
        },
        30s))
        << "not polled again";
    const Lines after = Received();
    for (const char* once : {"id", "bd", "system", "limits", "settings_display", "proxy id", "proxy state",
                             "proxy health"})
        EXPECT_EQ(Count(after, once), 1) << once;
    EXPECT_FALSE(m_hub->GetData_proxy_health()->IsValid());
    EXPECT_EQ(m_hub->GetData_bd()->m_nodes[0].m_locationID2, 0x14100000u) << "placed below its control device";
}

// A hub the USB tree does not know yet cannot be placed: its board description is asked
// for again at the poll tick, not after every prompt.
TEST_F(HubReading, UnplacedBoardIsAskedAgainOncePerSecond) {
    OpenRead("Velquor8S", false);
    // Asked again twice, and three more poll ticks, however slowly a loaded machine
    // ticks: the board was asked for at the ticks, and at nothing else.
    const long asked = Count(Received(), "bd"), polled = Count(Received(), "state");
    EXPECT_TRUE(Eventually(
        [&] {
            const Lines now = Received();
            return Count(now, "bd") - asked >= 2 && Count(now, "state") - polled >= 3;
        },
        30s))
        << "not asked again";
    const Lines now = Received();
    const long again = Count(now, "bd") - asked, ticks = Count(now, "state") - polled;
    EXPECT_LE(again, ticks + 1);
    EXPECT_TRUE(m_hub->GetData_bd()->IsValid()) << "the board itself was read";
    EXPECT_EQ(m_hub->GetData_bd()->m_nodes[0].m_locationID2, api::InvalidLocationID);
}

TEST_F(HubReading, EveryRecordHoldsWhatTheHubReported) {
    OpenRead();
    const hubsim::HubModel model = m_sim.Model();
    {
        const auto id = m_hub->GetData_id();
        EXPECT_TRUE(id->IsValid());
        EXPECT_EQ(id->m_manufacturer, "quendarium");
        EXPECT_EQ(id->m_operatingMode, 'm');
        EXPECT_EQ(id->m_model, "Velquor8S");
        EXPECT_EQ(id->m_boardID, 0x0Au);
        EXPECT_EQ(id->m_firmwareRevision, "1.79");
        EXPECT_EQ(id->m_bootloaderRevision, "0.12");
        EXPECT_EQ(id->m_serialNumber, "SIM00001");
        EXPECT_EQ(id->m_group, "-");
        EXPECT_EQ(id->m_formFactor, "un");
    }
    {
        const auto board = m_hub->GetData_bd();
        EXPECT_TRUE(board->IsValid());
        EXPECT_EQ(board->m_portCount, 8u);
        ASSERT_EQ(board->m_nodes.size(), 1u);
        EXPECT_EQ(board->m_nodes[0].m_type, api::data::bd::NodeType::Hub);
        ASSERT_EQ(board->m_nodes[0].m_ports.size(), 9u);
        EXPECT_EQ(board->m_nodes[0].m_ports[4].m_id, 5);
        EXPECT_EQ(board->m_nodes[0].m_ports[8].m_type, api::data::bd::NodeType::ControlPort);
        EXPECT_TRUE(board->m_sync);
        EXPECT_TRUE(board->m_ledPanelPresent);
        EXPECT_FALSE(board->m_lcdPanelPresent);
    }
    {
        const auto system = m_hub->GetData_system();
        EXPECT_TRUE(system->IsValid());
        EXPECT_EQ(system->m_fullName, "Quendarium Velquor8S");
        EXPECT_EQ(system->m_name, "Velquor8S");
        EXPECT_EQ(system->m_localName, "");
        EXPECT_EQ(system->m_compiled, "Mar 01 2024 12:34:56");
        EXPECT_EQ(system->m_group, '-');
        EXPECT_EQ(system->m_panelID, 0);
        EXPECT_FALSE(system->m_hasProxyBoard);
    }
    {
        const auto limits = m_hub->GetData_limits();
        EXPECT_TRUE(limits->IsValid());
        EXPECT_FLOAT_EQ(limits->m_5v.m_min, 4.5f);
        EXPECT_FLOAT_EQ(limits->m_12v.m_max, 13.0f);
        EXPECT_FLOAT_EQ(limits->m_temperature.m_max, 70.0f);
    }
    {
        const auto settings = m_hub->GetData_settings();
        EXPECT_TRUE(settings->IsValid());
        EXPECT_EQ(*settings->m_values, model.m_settings);
    }
    {
        const auto health = m_hub->GetData_health();
        EXPECT_TRUE(health->IsValid());
        EXPECT_FLOAT_EQ(health->m_5vOne.m_current, 5.12f);
        EXPECT_FLOAT_EQ(health->m_12v.m_min, 11.90f);
        EXPECT_FLOAT_EQ(health->m_temperature.m_current, 31.5f);
        // The hub started when the simulator did, a moment ago.
        EXPECT_LT(std::llabs(api::data::MonotonicNanoseconds() - health->m_upSince), 5'000'000'000LL);
    }
    EXPECT_TRUE(m_hub->IsSlotStateReady());
    const auto port = Port(1);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->m_owner, m_hub.get());
    EXPECT_EQ(port->m_port, 1);
    EXPECT_EQ(port->m_mode, 'S');
    EXPECT_EQ(port->m_connection, 'D');
    EXPECT_EQ(m_hub->GetHardware(), "Velquor8S");
}

TEST_F(HubReading, ChangesOnTheHubShowWithinTwoSeconds) {
    OpenRead();
    EXPECT_EQ(Port(3)->m_connection, 'D');
    ASSERT_EQ(m_sim.Control("port 3 attach 512"), "ok");
    ASSERT_EQ(m_sim.Control("port 5 mode o"), "ok");
    ASSERT_EQ(m_sim.Control("health 5v 4.87"), "ok");
    EXPECT_TRUE(Eventually(
        [&] {
            const auto three = Port(3);
            const auto five = Port(5);
            return three->m_connection == 'A' && three->m_milliAmps == 512 && five->m_mode == 'O' &&
                   five->m_sanitisedMode == api::data::SanitisedPortMode::Off &&
                   m_hub->GetData_health()->m_5vOne.m_current == 4.87f;
        },
        2s));
}

TEST_F(HubReading, PortErrorsBringTheirBreakdownOncePerChange) {
    OpenRead();
    ASSERT_EQ(m_sim.Control("port 4 errors 20"), "ok");  // over-temperature and over-voltage
    ASSERT_TRUE(Eventually([&] { return Port(4)->m_hasError && Port(4)->m_errorDetail == 20; }, 5s));
    // Later polls copy the breakdown; the set of ports in error has not changed.
    const long polls = Count(Received(), "state");
    ASSERT_TRUE(Eventually([&] { return Count(Received(), "state") >= polls + 2; }, 5s));
    EXPECT_EQ(Port(4)->m_errorDetail, 20);
    EXPECT_EQ(Count(Received(), "detail"), 1);
    EXPECT_FALSE(Port(3)->m_hasError);

    ASSERT_EQ(m_sim.Control("port 4 errors 0"), "ok");
    ASSERT_TRUE(Eventually([&] { return !Port(4)->m_hasError; }, 5s));
    ASSERT_EQ(m_sim.Control("port 4 errors 64"), "ok");
    ASSERT_TRUE(Eventually([&] { return Port(4)->m_errorDetail == 64; }, 5s));
    EXPECT_EQ(Count(Received(), "detail"), 2);
}

TEST_F(HubReading, ProxyBoardIsReadAndItsGatesPolled) {
    OpenRead("Brisolt3-C10");
    ASSERT_EQ(m_sim.Control("port 2 gate O"), "ok");
    // A gate shows as its line is read; the record is marked valid when its block ends.
    ASSERT_TRUE(Eventually(
        [&] {
            return m_hub->GetData_proxy_state(2).m_state == 'O' && m_hub->IsReadingCurrent(api::HeldReading::Gates);
        },
        3s));
    EXPECT_EQ(m_hub->GetData_proxy_state(1).m_state, 'C');
    EXPECT_EQ(m_hub->GetData_proxy_state(1).m_index, 1);
    EXPECT_TRUE(m_hub->GetData_proxy_state(1).m_hasTransition);
    {
        const auto proxy = m_hub->GetData_proxy_id();
        EXPECT_TRUE(proxy->IsValid());
        EXPECT_EQ(proxy->m_model, "Brisolt3-C10 Proxy");
        EXPECT_EQ(proxy->m_formFactor, "mc");
    }
    ASSERT_TRUE(Eventually([&] { return m_hub->GetData_proxy_health()->IsValid(); }));
    EXPECT_FLOAT_EQ(m_hub->GetData_proxy_health()->m_3v3.m_current, 3.31f);
    EXPECT_TRUE(m_hub->GetData_system()->m_hasProxyBoard);
    EXPECT_TRUE(Eventually([&] { return Count(Received(), "proxy state") >= 2; }, 3s)) << "the gates are polled";
}

// A proxy board whose gate replies keep failing has its reader set aside: the gates read
// before are not served as current meanwhile, and come back with the next whole reply.
TEST_F(HubReading, GatesOfAProxyBoardWhoseRepliesKeepFailingAreNotServed) {
    OpenRead("Brisolt3-C10");
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReadingCurrent(api::HeldReading::Gates); }, 3s));
    EXPECT_EQ(m_hub->GetData_proxy_state(2).m_state, 'C');
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_replies["proxy state"] = {"2, 0#~"}; });
    const auto reader = m_hub->Parser<api::parser::IDataProvider>("proxy state");
    ASSERT_TRUE(Eventually([&] { return reader->IsSetAside(); }, 15s));
    ASSERT_EQ(m_sim.Control("port 2 gate O"), "ok");
    EXPECT_FALSE(m_hub->IsReadingCurrent(api::HeldReading::Gates))
        << "the gates read before the replies failed are served as current";

    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_replies.erase("proxy state"); });
    EXPECT_TRUE(Eventually(
        [&] {
            return m_hub->IsReadingCurrent(api::HeldReading::Gates) && m_hub->GetData_proxy_state(2).m_state == 'O';
        },
        15s));
}

TEST_F(HubReading, PowerDeliveryHubIsReadInThePD3Form) {
    OpenRead("Marwen-C4");
    ASSERT_EQ(m_sim.Control("port 2 attach 1500"), "ok");
    ASSERT_EQ(m_sim.Control("port 2 pd on"), "ok");
    ASSERT_EQ(m_sim.Control("port 2 quick +"), "ok");
    ASSERT_TRUE(Eventually([&] { return Port(2)->m_milliAmps == 1500; }, 3s));
    const auto port = Port(2);
    EXPECT_TRUE(port->m_voltagePresent);
    EXPECT_EQ(port->m_voltage10mv, 500);
    EXPECT_TRUE(port->m_pdContract);
    EXPECT_EQ(port->m_connection, 'A');
    EXPECT_EQ(port->m_quickChargeState, '+');
    EXPECT_EQ(m_hub->GetData_bd()->m_powerDeliveryVersion, 2);
    EXPECT_EQ(m_hub->GetData_id()->m_formFactor, "ps");
    EXPECT_FLOAT_EQ(m_hub->GetData_health()->m_12v.m_current, 20.1f) << "the input rail fills the 12 V rail";
}

// The parent and the child hub of a dock make discovery look for the pair.
TEST_F(HubReading, DockHubMakesDiscoveryLookForItsPair) {
    OpenRead("Velquor8S", true, "H1");
    // One listing of the hubs for the dock, one for the hub being fully read.
    EXPECT_TRUE(m_discovery->WaitFor([&] { return m_discovery->m_dockSearches == 1 && m_discovery->m_hashUpdates == 2; }));
    m_hub = std::make_unique<TestLocalDevice>(test::SerialDescriptor(m_sim.SlavePath()), test::QuickLinkTiming(),
                                              TestLocalDevice::Parsers::Registered);
    m_sim.Modify([](hubsim::HubModel& hub) { hub.m_group = "-"; });
    m_hub->Init();
    ASSERT_TRUE(m_hub->WaitForDataReady());
    EXPECT_FALSE(m_discovery->WaitFor([&] { return m_discovery->m_dockSearches > 1; }, 500ms)) << "not a dock";
}

// Closing the hub keeps what it read; opening it asks again for what may have changed
// meanwhile, what it refused before included, but not for its system facts and limits.
TEST_F(HubReading, ReopenedHubIsAskedAgainForWhatMayHaveChanged) {
    OpenRead();
    // The proxy readers end the first read, after the hub counts as read: a hub closed
    // before their refusal came would rightly ask again. A request after them shows that
    // it came.
    ASSERT_TRUE(Eventually([&] {
        const Lines received = Received();
        const auto proxy = std::find(received.begin(), received.end(), "proxy health");
        return proxy != received.end() && std::next(proxy) != received.end();
    }));
    api::DeviceAccessor accessor(m_hub.get());
    api::DeviceHandle handle(&accessor);
    m_hub->Lock();
    ASSERT_FALSE(m_hub->IsConnected());
    m_sim.ClearCommands();
    ASSERT_EQ(m_sim.Control("port 6 attach 100"), "ok");
    m_hub->Unlock();
    // Read again: the device on port 6 shows (a loaded machine may take a while).
    ASSERT_TRUE(Eventually([&] {
        const auto port = Port(6);
        return port && port->m_connection == 'A';
    }, 20s));
    ASSERT_TRUE(Eventually([&] { return m_hub->WaitForDataReady(); }, 20s));
    // The refused proxy readers are asked once more: the hub refuses them again.
    ASSERT_TRUE(Eventually([&] { return Count(Received(), "proxy health") == 1; }, 20s));
    const Lines received = Received();
    for (const char* again : {"id", "bd", "settings_display", "state", "health"})
        EXPECT_GE(Count(received, again), 1) << again;
    for (const char* refused : {"proxy id", "proxy state", "proxy health"})
        EXPECT_EQ(Count(received, refused), 1) << refused;
    for (const char* kept : {"system", "limits"}) EXPECT_EQ(Count(received, kept), 0) << kept;
    EXPECT_FALSE(m_hub->Parser<api::parser::IDataProvider>("proxy state")->IsAsked());
    EXPECT_TRUE(m_hub->GetData_system()->IsValid());
}

// A hub closed because nobody used it stays fully read (listed as ready), but a wait
// for its data once it is opened again ends only when what may have changed meanwhile
// (here by another program on its port) has been read again: nothing kept is served.
TEST_F(HubReading, HubClosedAsIdleStaysReadAndIsServedOnlyOnceReadAgain) {
    OpenRead();
    api::DeviceAccessor accessor(m_hub.get());
    auto handle = std::make_unique<api::DeviceHandle>(&accessor);
    ASSERT_TRUE(m_hub->WaitForDataReady());
    handle.reset();
    ASSERT_TRUE(Eventually([&] { return m_hub->Transport()->IsClosed() && !m_hub->IsConnected(); }, 20s));
    EXPECT_TRUE(m_hub->IsEverythingParsed()) << "an idle close changes nothing on the hub";
    EXPECT_EQ(m_hub->GetFirmwareVersion(api::FirmwareType::MainBoard), "1.79") << "what was read, without a wait";

    ASSERT_EQ(m_sim.Control("identity firmware 1.80"), "ok");
    ASSERT_EQ(m_sim.Control("port 6 attach 100"), "ok");
    ASSERT_EQ(m_sim.Control("health 5v 4.87"), "ok");
    m_sim.ClearCommands();
    handle = std::make_unique<api::DeviceHandle>(&accessor);
    ASSERT_TRUE(m_hub->WaitForDataReady());
    EXPECT_EQ(m_hub->GetData_id()->m_firmwareRevision, "1.80");
    ASSERT_TRUE(Port(6));
    EXPECT_EQ(Port(6)->m_connection, 'A');
    EXPECT_EQ(m_hub->GetData_health()->m_5vOne.m_current, 4.87f);
    const Lines received = Received();
    for (const char* kept : {"system", "limits"}) EXPECT_EQ(Count(received, kept), 0) << kept;
}

// A firmware without "health" refuses it: the hub is read without it, at its first
// opening and at every one after an idle close (where it is asked once more, as the hub
// may have changed meanwhile), and its other readings follow it.
TEST_F(HubReading, HubWhoseFirmwareRefusesHealthIsReadWithoutIt) {
    m_sim.ModifyFaults([](hubsim::Faults& faults) {
        faults.m_replies["health"] = {"*E400: Command 'health' not recognised. Try 'help'"};
    });
    OpenRead();
    EXPECT_FALSE(m_hub->Parser<api::parser::IDataProvider>("health")->m_enabled.load());
    EXPECT_FALSE(m_hub->GetData_health()->IsValid());
    EXPECT_FALSE(m_hub->IsReadUnderway()) << "an idle close is not put off for it";

    api::DeviceAccessor accessor(m_hub.get());
    auto handle = std::make_unique<api::DeviceHandle>(&accessor);
    ASSERT_TRUE(m_hub->WaitForDataReady());
    handle.reset();
    ASSERT_TRUE(Eventually([&] { return m_hub->Transport()->IsClosed() && !m_hub->IsConnected(); }, 20s));
    ASSERT_EQ(m_sim.Control("port 6 attach 100"), "ok");
    handle = std::make_unique<api::DeviceHandle>(&accessor);
    ASSERT_TRUE(test::WaitUntilRead(*m_hub)) << "read again without it";
    ASSERT_TRUE(Port(6));
    EXPECT_EQ(Port(6)->m_connection, 'A');
    EXPECT_EQ(Count(Received(), "health"), 2) << "asked once more on opening, not at every poll";
    EXPECT_TRUE(RefusesHealth());
}

// A hub whose "health" reply never reads (a refusal cut on its way, every time) is read
// without it after a few tries: the reader is set aside, and asked again now and then.
TEST_F(HubReading, HubWhoseHealthRepliesAlwaysFailIsReadWithoutIt) {
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_replies["health"] = {"*E400: Command 'he"}; });
    OpenRead();
    const auto health = m_hub->Parser<api::parser::IDataProvider>("health");
    EXPECT_TRUE(health->IsSetAside());
    EXPECT_TRUE(health->m_enabled.load());
    EXPECT_FALSE(m_hub->GetData_health()->IsValid());
    EXPECT_TRUE(m_hub->IsDataCurrent());
    EXPECT_EQ(Count(Received(), "health"), static_cast<long>(api::parser::IDataProvider::kFailedRepliesBeforeSetAside));
}

// A reader the hub refused is asked again whenever the hub may have changed (its reboot,
// another firmware revision read), not at every poll; the hub's health follows each
// answer: a hub that gains "health", loses it and gains it again.
TEST_F(HubReading, RefusedReaderIsAskedAgainWhenTheHubMayHaveChanged) {
    OpenRead("Velquor8S", true, "-", {"lacks health"});
    const auto healthValid = [&] { return m_hub->GetData_health()->IsValid(); };
    EXPECT_TRUE(RefusesHealth());
    EXPECT_FALSE(healthValid());

    // The hub knows the command now, unseen: nothing asks it at the polls.
    ASSERT_EQ(m_sim.Control("lacks health off"), "ok");
    const long asked = Count(Received(), "health");
    const long polls = Count(Received(), "state");
    ASSERT_TRUE(Eventually([&] { return Count(Received(), "state") >= polls + 2; }, 10s));
    EXPECT_EQ(Count(Received(), "health"), asked);
    EXPECT_TRUE(RefusesHealth());

    // Its reboot: asked again and read, then polled.
    ASSERT_TRUE(m_hub->Reboot(nullptr));
    ASSERT_TRUE(Eventually(healthValid, 10s)) << "not asked again after the reboot";
    EXPECT_FALSE(RefusesHealth());
    ASSERT_EQ(m_sim.Control("health 5v 4.91"), "ok");
    EXPECT_TRUE(Eventually([&] { return m_hub->GetData_health()->m_5vOne.m_current == 4.91f; }, 5s));

    // Refused again: its readings go at the next poll.
    ASSERT_EQ(m_sim.Control("lacks health"), "ok");
    ASSERT_TRUE(Eventually([&] { return RefusesHealth(); }, 5s));
    EXPECT_FALSE(healthValid());

    // Another firmware revision read from the hub: asked again.
    ASSERT_EQ(m_sim.Control("lacks health off"), "ok");
    ASSERT_EQ(m_sim.Control("identity firmware 1.80"), "ok");
    m_hub->Parser<api::parser::IDataProvider>("id")->ForceRefetch();
    ASSERT_TRUE(Eventually(healthValid, 10s)) << "not asked again after another firmware was read";
    EXPECT_EQ(m_hub->GetData_id()->m_firmwareRevision, "1.80");
    EXPECT_FALSE(RefusesHealth());
}

// The ports' state stays current while its replies miss their refresh at no more than a
// couple of polls; the next whole reply makes it current again, and the hub stays read
// throughout. Polls not sent during a short pause (a client's script) are not missed.
TEST_F(HubReading, PortStateIsOldOnceItMissedItsRefreshAtSeveralPolls) {
    OpenRead();
    EXPECT_TRUE(PortStatesCurrent());
    // Every reply garbled from now on.
    ASSERT_EQ(m_sim.Control("fault garble state x"), "ok");
    const long polls = Count(Received(), "state");
    ASSERT_TRUE(Eventually([&] { return !PortStatesCurrent(); }, 15s));
    EXPECT_GT(Count(Received(), "state") - polls, static_cast<long>(api::LocalDevice::kMissableStateReplies))
        << "old before its refresh was missed at more polls than allowed";
    EXPECT_TRUE(m_hub->IsDataCurrent()) << "the hub itself stays read";
    ASSERT_EQ(m_sim.Control("fault garble state off"), "ok");
    ASSERT_TRUE(Eventually([&] { return PortStatesCurrent(); }, 5s));

    const api::BlockAutoUpdates pause(*m_hub, "A client's script");
    ASSERT_EQ(m_sim.Control("fault garble state x"), "ok");
    const long paused = Count(Received(), "state");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Count(Received(), "state"), paused) << "polled during the pause";
    EXPECT_TRUE(PortStatesCurrent()) << "polls not sent counted as missed";
}

// Polled readings held by a pause of the polls (a client's script, an update) count as
// current only for a few seconds after their last refresh; past that they are old, also
// once the pause has ended, until a reply reads again. One rule for the port states, the
// health and the gates.
TEST_F(HubReading, PolledReadingsHeldByALongPauseAreOldUntilAReplyReads) {
    OpenRead("Brisolt3-C10");
    const struct {
        api::HeldReading reading;
        const char* command;
        const char* change;
        std::function<bool()> changed;
    } rows[] = {
        {api::HeldReading::PortStates, "state", "port 3 attach 640", [&] { return Port(3)->m_milliAmps == 640; }},
        {api::HeldReading::Health, "health", "health 5v 4.50",
         [&] { return m_hub->GetData_health()->m_5vOne.m_current == 4.5f; }},
        {api::HeldReading::Gates, "proxy state", "port 3 gate O",
         [&] { return m_hub->GetData_proxy_state(3).m_state == 'O'; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        ASSERT_TRUE(Eventually([&] { return m_hub->IsReadingCurrent(row.reading); }, 5s));
        // The first reply after the pause comes a while after its poll.
        ASSERT_EQ(m_sim.Control(std::string("fault delay 1500 ") + row.command), "ok");
        {
            const api::BlockAutoUpdates pause(*m_hub, "A client's script");
            ASSERT_EQ(m_sim.Control(row.change), "ok");
            EXPECT_TRUE(Eventually([&] { return !m_hub->IsReadingCurrent(row.reading); }, 15s))
                << "a held reading answered as current throughout the pause";
        }
        EXPECT_FALSE(m_hub->IsReadingCurrent(row.reading)) << "current again before a reply read";
        ASSERT_TRUE(Eventually([&] { return m_hub->IsReadingCurrent(row.reading); }, 10s));
        EXPECT_TRUE(row.changed());
        ASSERT_EQ(m_sim.Control("fault clear"), "ok");
    }
}

// A line that changes what a reader holds has that reader read again before the line is
// answered: whoever asks next is answered what the hub holds now, not what it held.
TEST_F(HubReading, ALineThatChangesAReadingHasItReadAgainBeforeItsAnswer) {
    OpenRead("Brisolt3-C10");
    const auto error = std::make_shared<std::string>();
    ASSERT_TRUE(m_hub->SendCommandWaitResult("settings_unlock", error, false, 5000ms)) << *error;
    const struct {
        const char* line;
        api::HeldReading reading;
        std::function<bool()> changed;
    } rows[] = {
        {"settings_set beep 0", api::HeldReading::Settings,
         [&] { return m_hub->GetData_settings()->m_values->at("beep") == "0"; }},
        {"mode o 3", api::HeldReading::PortStates, [&] { return Port(3)->m_mode == 'O'; }},
        {"proxy gate open 3", api::HeldReading::Gates, [&] { return m_hub->GetData_proxy_state(3).m_state == 'O'; }},
        {"sef 5OV", api::HeldReading::Health, [&] { return m_hub->GetData_health()->m_5vOne.m_flags == 2; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(Eventually([&] { return m_hub->IsReadingCurrent(row.reading); }, 5s));
        ASSERT_FALSE(row.changed());
        ASSERT_TRUE(m_hub->SendCommandWaitResult(row.line, error, false, 5000ms)) << *error;
        EXPECT_TRUE(row.changed()) << "the line was answered before its reading was read again";
        EXPECT_TRUE(m_hub->IsReadingCurrent(row.reading));
    }
}

// A read-back whose replies fail leaves the reading awaited (and set aside once they keep
// failing), never current with what the hub held before the line; once a reply reads
// again, the new value is current.
TEST_F(HubReading, AReadingWhoseReadBackFailsIsNotCurrentUntilAReplyReads) {
    OpenRead();
    const auto error = std::make_shared<std::string>();
    ASSERT_TRUE(m_hub->SendCommandWaitResult("settings_unlock", error, false, 5000ms)) << *error;
    ASSERT_EQ(m_sim.Control("fault reply settings_display = *E400: Command 'set"), "ok");
    const long asked = Count(Received(), "settings_display");
    ASSERT_TRUE(m_hub->SendCommandWaitResult("settings_set beep 0", error, false, 5000ms)) << *error;
    EXPECT_EQ(m_sim.Model().m_settings.at("beep"), "0");
    // Read back, then asked again at the polls until it is set aside, never current
    // meanwhile; asked again once more after that, it reads.
    const auto failures = static_cast<long>(api::parser::IDataProvider::kFailedRepliesBeforeSetAside);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (Count(Received(), "settings_display") - asked < failures && std::chrono::steady_clock::now() < until) {
        ASSERT_FALSE(m_hub->IsReadingCurrent(api::HeldReading::Settings)) << "the settings from before the line";
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(Count(Received(), "settings_display") - asked, failures) << "not asked again";
    ASSERT_EQ(m_sim.Control("fault clear"), "ok");
    while (!m_hub->IsReadingCurrent(api::HeldReading::Settings) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(m_hub->IsReadingCurrent(api::HeldReading::Settings));
    EXPECT_EQ(m_hub->GetData_settings()->m_values->at("beep"), "0");
}

// Scripts and polls take turns. The lines of one client's script, which holds the polls
// paused for longer than they may wait, have no poll between them; a line another client
// sends meanwhile goes once the script has ended and the polls have had a round.
TEST_F(HubReading, AClientsLineAfterAScriptThatHeldThePollsLetsThemHaveARoundFirst) {
    OpenRead();
    const std::size_t from = Received().size();
    std::thread other;
    {
        const api::ClientTurn turn(*m_hub);
        const api::BlockAutoUpdates pause(*m_hub, "Running commands");
        for (int line = 0; line < 3; ++line) {
            const auto error = std::make_shared<std::string>();
            EXPECT_TRUE(m_hub->SendCommandWaitResult("beep 5", error, false, 5000ms)) << *error;
            std::this_thread::sleep_for(600ms);
        }
        other = std::thread([&] {
            const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
            const auto error = std::make_shared<std::string>();
            EXPECT_TRUE(m_hub->SendCommandWaitResult("crf", error, false, 5000ms)) << *error;
        });
        // Time for the other client's line to come while the script still holds the polls.
        std::this_thread::sleep_for(300ms);
    }
    other.join();
    const Lines all = Received();
    const Lines sent(all.begin() + static_cast<long>(from), all.end());
    const auto first = std::find(sent.begin(), sent.end(), "beep 5");
    const auto last = std::find(sent.rbegin(), sent.rend(), "beep 5").base() - 1;
    const auto line = std::find(sent.begin(), sent.end(), "crf");
    ASSERT_NE(first, sent.end());
    ASSERT_NE(line, sent.end());
    ASSERT_LT(last, line);
    EXPECT_EQ(std::count(first, last, "beep 5"), 2) << "the script's lines in order";
    EXPECT_EQ(std::count(first, last, "state"), 0) << "a poll between the lines of one script";
    EXPECT_GE(std::count(last, line, "state"), 1) << "the other client's line came before the polls' round";
    EXPECT_GE(std::count(last, line, "health"), 1) << "the other client's line came before the polls' round";
}

// A "state" reply that lacks a port of the hub refreshed only part of the ports: it is a
// missed refresh. While every reply lacks one the hub is not read; once read, such
// replies make its ports' state old after a few polls, and whole replies bring it back.
TEST_F(HubReading, StateRepliesLackingAPortRefreshNothing) {
    const auto lackingPortFive = [](hubsim::Faults& faults) {
        faults.m_replies["state"] = {"1, 0, S D, 0, 0, x, 0.00", "2, 0, S D, 0, 0, x, 0.00",
                                     "3, 0, S D, 0, 0, x, 0.00", "4, 0, S D, 0, 0, x, 0.00",
                                     "6, 0, S D, 0, 0, x, 0.00", "7, 0, S D, 0, 0, x, 0.00",
                                     "8, 0, S D, 0, 0, x, 0.00", "8, 0, S D, 0, 0, x, 0.00"};
    };
    Prepare("Velquor8S", true, "-", {});
    m_sim.ModifyFaults(lackingPortFive);
    m_hub = std::make_unique<TestLocalDevice>(test::SerialDescriptor(m_sim.SlavePath()), test::QuickLinkTiming(),
                                              TestLocalDevice::Parsers::Registered);
    m_hub->Init();
    ASSERT_TRUE(Eventually([&] { return Count(Received(), "state") >= 3; }, 20s));
    EXPECT_FALSE(m_hub->IsDataCurrent()) << "read with a port its replies lack";
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_replies.erase("state"); });
    ASSERT_TRUE(test::WaitUntilRead(*m_hub));
    ASSERT_TRUE(Eventually([&] { return PortStatesCurrent() && Port(5); }, 5s));

    m_sim.ModifyFaults(lackingPortFive);
    ASSERT_EQ(m_sim.Control("port 5 attach 900"), "ok");
    EXPECT_TRUE(Eventually([&] { return !PortStatesCurrent(); }, 15s))
        << "a port left out of the replies answered as current";
    EXPECT_TRUE(m_hub->IsDataCurrent()) << "the hub itself stays read";
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_replies.erase("state"); });
    EXPECT_TRUE(Eventually([&] { return PortStatesCurrent() && Port(5)->m_milliAmps == 900; }, 5s));
}

// A hub whose first identity replies are garbled is neither read nor active without its
// identity: it is asked again until a reply reads.
TEST_F(HubReading, HubWhoseFirstIdentityRepliesAreGarbledIsKnownOnlyByAWholeOne) {
    Prepare("Velquor8S", true, "-", {"fault garble id xxxx."});
    m_hub = std::make_unique<TestLocalDevice>(test::SerialDescriptor(m_sim.SlavePath()), test::QuickLinkTiming(),
                                              TestLocalDevice::Parsers::Registered);
    m_hub->Init();
    bool unknownServed = false;
    ASSERT_TRUE(Eventually(
        [&] {
            const bool current = m_hub->IsDataCurrent();
            const bool active = m_hub->GetDeviceStatus() == api::DeviceStatus::Active;
            if ((current || active) && !m_hub->GetData_id()->IsValid()) unknownServed = true;
            return current;
        },
        30s));
    EXPECT_FALSE(unknownServed) << "read or active without its identity";
    EXPECT_EQ(m_hub->GetData_id()->m_firmwareRevision, "1.79");
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Active);
    EXPECT_GE(Count(Received(), "id"), 5);
}

// A hub opened again whose identity replies come cut short, with what a reply ends with
// lost: the pairs they kept are not taken over what was read before; they are asked again
// until a whole one reads.
TEST_F(HubReading, ReopenedHubWhoseIdentityRepliesAreCutKeepsItsIdentity) {
    OpenRead();
    api::DeviceAccessor accessor(m_hub.get());
    api::DeviceHandle handle(&accessor);
    m_hub->Lock();
    ASSERT_FALSE(m_hub->IsConnected());
    m_sim.ClearCommands();
    m_sim.ModifyFaults([](hubsim::Faults& faults) {
        faults.m_replies["id"] = {"mfr:quendarium,mode:main,hw:Velquor8S,hwid:0x0A,fw:1.7#~"};
    });
    m_hub->Unlock();
    std::set<std::string> seen;
    const auto identity = [&] {
        const auto record = m_hub->GetData_id();
        seen.insert(record->m_model + " " + record->m_firmwareRevision + (record->IsValid() ? "" : " (not read)"));
    };
    ASSERT_TRUE(Eventually([&] { return identity(), m_hub->IsDataCurrent() || Count(Received(), "id") >= 3; }, 20s));
    EXPECT_FALSE(m_hub->IsDataCurrent()) << "read again with its identity cut short";
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_replies.erase("id"); });
    ASSERT_TRUE(Eventually([&] { return identity(), m_hub->IsDataCurrent(); }, 20s));
    identity();
    EXPECT_EQ(seen, std::set<std::string>{"Velquor8S 1.79"});
}

// A hub reached by a stable name, as the system names serial devices by their USB
// serial number: unplugged, the name leads nowhere; back, it leads to the new device.
class HubUnplugged : public HubReading {
protected:
    void SetUp() override {
        Link();
        m_sim.Modify([&](hubsim::HubModel& hub) { hub = hubsim::MakeHubModel("Velquor8S", "SIM00001"); });
        m_tree->Add(kControl, 0x0403)->SetVirtualSerialPort(m_link.string());
        m_hub = std::make_unique<TestLocalDevice>(test::SerialDescriptor(m_link.string()), test::QuickLinkTiming(),
                                                  TestLocalDevice::Parsers::Registered);
        m_hub->SetControlLocationID(kControl);
        m_hub->Init();
        ASSERT_TRUE(test::WaitUntilRead(*m_hub)) << "the hub was never read completely";
    }
    void Link() {
        std::filesystem::remove(m_link);
        std::filesystem::create_symlink(m_sim.SlavePath(), m_link);
    }
    api::LocationID PortLocation(int port) {
        const auto board = m_hub->GetData_bd();
        const api::data::bd::Node* node = nullptr;
        return board->GetNodeByPortID(node, port) ? node->m_locationID2 : api::InvalidLocationID;
    }
    // The hub follows the simulator again: a change there shows in the records.
    bool Follows(const char* port, int milliAmps) {
        EXPECT_EQ(m_sim.Control(std::string("port ") + port + " attach " + std::to_string(milliAmps)), "ok");
        return Eventually([&] { return Port(std::stoul(port))->m_milliAmps == milliAmps; }, 5s);
    }

    static constexpr api::LocationID kControl = 0x14190000;
    test::TempFolder m_folder;
    std::filesystem::path m_link = m_folder / "tty.quendarium-SIM00001";
    test::ScopedCloud m_cloud;
};

TEST_F(HubUnplugged, LeavingTheUSBTreeAndComingBackKeepsTheHubAndItsPolling) {
    api::DeviceAccessor accessor(m_hub.get());
    api::DeviceHandle handle(&accessor);
    const TestLocalDevice* hub = m_hub.get();
    EXPECT_EQ(PortLocation(1), 0x14110000u);
    const int checks = m_cloud->m_hubChecks.load();

    m_sim.Unplug();
    m_hub->SetWasRemovedFromUSBTree();
    EXPECT_EQ(m_hub->GetDeviceStatus(), api::DeviceStatus::Missing);
    EXPECT_FALSE(m_hub->IsConnected());
    EXPECT_EQ(PortLocation(1), api::InvalidLocationID) << "the ports' locations are forgotten";
    EXPECT_EQ(m_hub->GetControlLocationID(), api::InvalidLocationID);

    ASSERT_TRUE(m_sim.Replug());
    Link();
    m_sim.ClearCommands();
    m_hub->SetNotRemovedFromUSBTree(kControl);
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_EQ(m_hub.get(), hub);
    EXPECT_TRUE(Follows("3", 300));
    EXPECT_EQ(PortLocation(1), 0x14110000u) << "the board was read and placed again";
    EXPECT_GE(Count(Received(), "bd"), 1);
    // The cloud hears of the hub's return and of its link's.
    EXPECT_EQ(m_cloud->m_hubChecks.load(), checks + 2);
    EXPECT_TRUE(m_hub->IsPolling());
}

// Pulled and plugged back before anyone noticed: the link finds the hub again by itself.
TEST_F(HubUnplugged, LinkThatLostTheHubReconnectsAndPollingResumes) {
    const int checks = m_cloud->m_hubChecks.load();
    m_sim.Unplug();
    ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); }));
    ASSERT_TRUE(m_sim.Replug());
    Link();
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }));
    EXPECT_TRUE(Follows("2", 250));
    // The hub may have changed while its link was down: the cloud is told to look.
    EXPECT_EQ(m_cloud->m_hubChecks.load(), checks + 1);
}

// A reply cut short by its port hanging up goes with that port: the link that comes back
// reads the first reply it gets as that reply.
TEST_F(HubUnplugged, AReplyCutByItsPortHangingUpIsNotTakenForTheNextOne) {
    const test::ConnectionCounter connections(*m_hub);
    // The hub echoes the line and never answers it.
    m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_commandDelays["beep"] = 10000ms; });
    ASSERT_TRUE(m_hub->SendCommand(Command("beep 1"), false));
    ASSERT_TRUE(Eventually([&] { return m_hub->HasReceived(">> beep 1"); }, 20s)) << "the echo never reached the link";
    m_sim.Unplug();
    ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); }, 20s));
    // A line is posted as the link comes back, before the hub's first prompt on it.
    const auto next = Command("crf");
    const auto posted = std::make_shared<std::atomic<bool>>(false);
    m_hub->OnEachConnection([hub = m_hub.get(), next, posted] {
        if (!posted->exchange(true)) hub->SendCommand(next, true);
    });
    ASSERT_TRUE(m_sim.Replug());
    Link();
    // Answered, or dropped with the link reset by a block that is not its reply.
    ASSERT_TRUE(Eventually([&] { return next->m_finished.load() || connections.m_disconnects.load() > 1; }, 20s))
        << "the first line on the link that came back was neither answered nor dropped";
    m_hub->OnEachConnection({});
    EXPECT_TRUE(posted->load());
    EXPECT_TRUE(next->m_finished.load()) << "the first line on the link that came back was not answered";
    EXPECT_EQ(connections.m_disconnects.load(), 1) << "the link was reset after it came back";
}

// A reboot line that succeeded restarts the hub: no later line of the request reaches it,
// whether its port hung up and came back at once (the hub staying in the USB tree, its link
// back before the tree could say anything) or the hub answered the line and stayed. A line
// in flight as the port hangs up may have run: unknown, and the rest is not run.
TEST_F(HubUnplugged, NoLineOfARequestReachesTheHubAfterItRestartedOrItsLinkDropped) {
    enum class After { PortHangsUpAndComesBack, HubAnswers };
    const struct {
        const char* name;
        const char* line;
        After after;
        api::LineOutcome outcome;
        const char* error;
    } cases[] = {
        {"a reboot whose port hangs up", "reboot", After::PortHangsUpAndComesBack, api::LineOutcome::Answered, ""},
        {"a reboot the hub answers", "reboot", After::HubAnswers, api::LineOutcome::Answered, ""},
        {"a line in flight as the port hangs up", "beep 1", After::PortHangsUpAndComesBack, api::LineOutcome::Unknown,
         api::kUnknownAsLinkDropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Eventually([&] { return m_hub->IsReady() && m_hub->IsDataCurrent(); }, 20s));
        // The hub's port hangs up as the hub takes the line, before it answers, however late
        // a loaded machine runs the test's own threads.
        m_sim.ModifyFaults([&](hubsim::Faults& faults) {
            faults.m_hangUpOn.clear();
            if (c.after == After::HubAnswers) {
                faults.m_replies["reboot"] = {"Rebooting"};
            } else {
                faults.m_replies.erase("reboot");
                faults.m_hangUpOn.insert(c.line);
            }
        });
        m_sim.ClearCommands();
        const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
        m_hub->NoteRequestBegins();
        std::thread port([&] {
            if (c.after != After::PortHangsUpAndComesBack || !Eventually([&] { return !m_hub->IsReady(); }, 20s))
                return;
            EXPECT_TRUE(m_sim.Replug());
            Link();
        });
        const auto error = std::make_shared<std::string>();
        EXPECT_EQ(static_cast<int>(m_hub->SendCommandWaitOutcome(c.line, nullptr, error, false, 5000ms)),
                  static_cast<int>(c.outcome))
            << *error;
        EXPECT_EQ(*error, c.error);
        port.join();
        const auto next = std::make_shared<std::string>();
        EXPECT_EQ(static_cast<int>(m_hub->SendCommandWaitOutcome("crf", nullptr, next, false, 5000ms)),
                  static_cast<int>(api::LineOutcome::NotRun))
            << *next;
        EXPECT_EQ(*next, api::kHubRestartedDuringRequest);
        // The link is back, and the line never went to the hub.
        ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }, 20s)) << "the link never came back";
        EXPECT_EQ(Count(Received(), "crf"), 0);
    }
    // A request that begins after that, once the hub is read again, runs as usual.
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady() && m_hub->IsDataCurrent(); }, 20s));
    const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
    m_hub->NoteRequestBegins();
    const auto error = std::make_shared<std::string>();
    EXPECT_EQ(static_cast<int>(m_hub->SendCommandWaitOutcome("crf", nullptr, error, false, 5000ms)),
              static_cast<int>(api::LineOutcome::Answered))
        << *error;
}

// A link that went once while the hub stayed in the USB tree, and came back with no client
// line between: when the hub then really leaves, the tree telling it a second later, a
// line sent into that moment was not run. The wait for the tree's verdict belongs to the
// link's second fall, not to the first one long over.
TEST_F(HubUnplugged, ALineAfterTheLinkCameBackWaitsForTheTreeAgain) {
    m_sim.Unplug();
    ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); }));
    // The tree says nothing: the hub is still there, its link is not.
    EXPECT_EQ(m_hub->SendCommandWaitOutcome("beep 5", nullptr, std::make_shared<std::string>(), false, 5000ms),
              api::LineOutcome::Failed);
    ASSERT_TRUE(m_sim.Replug());
    Link();
    ASSERT_TRUE(Eventually([&] { return m_hub->IsReady(); }, 10s)) << "the link never came back";

    const lib::ClientWork work(std::make_shared<std::atomic<bool>>(false));
    m_hub->NoteRequestBegins();
    m_sim.Unplug();
    ASSERT_TRUE(Eventually([&] { return !m_hub->IsReady(); }));
    std::thread tree([&] {
        std::this_thread::sleep_for(1s);
        m_hub->SetWasRemovedFromUSBTree();
    });
    const auto error = std::make_shared<std::string>();
    const api::LineOutcome outcome = m_hub->SendCommandWaitOutcome("beep 5", nullptr, error, false, 5000ms);
    tree.join();
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(api::LineOutcome::NotRun)) << *error;
    EXPECT_EQ(*error, api::kHubLeftDuringRequest);
}

}  // namespace
