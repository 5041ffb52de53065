/*
 * Checks the rules of the hub-state records: when a record counts as valid, how odd text is
 * stored, how limits and equality behave, and what a copy shares with its source. Tests either
 * build a record by value and ask it directly, or go through a FakeDevice, where Lock gives a view
 * on a block. FillState writes a numbered poll into the device, and the copy test calls it twice
 * to show that a copy taken after the first call is untouched by the second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "FakeDevice.h"
#include "qdrmapi/data/PlainDeviceData.h"
#include "qdrmplatform/FixedString.h"

namespace {

using namespace qdrm::api;
using namespace qdrm::api::data;
using namespace std::string_literals;

// Returns a view that holds the block's lock. Used inside an expression, the view is a temporary
// and the lock lasts to the end of that full expression; kept in a variable, it lasts to the end
// of the scope.
template <typename T>
IDataAccessorInstance<T> Lock(IDataInterfaceAccessor<T>& block) {
    return IDataAccessorInstance<T>(block);
}

TEST(HubStateRecords, FreshStateIsNotReady) {
    qdrm::test::FakeDevice device;
    DeviceData& data = device.Data();
    EXPECT_FALSE(Lock(data.m_id)->IsValid());
    EXPECT_FALSE(Lock(data.m_proxy_id)->IsValid());
    EXPECT_FALSE(Lock(data.m_display_id)->IsValid());
    EXPECT_FALSE(Lock(data.m_system)->IsValid());
    EXPECT_FALSE(Lock(data.m_bd)->IsValid());
    EXPECT_FALSE(Lock(data.m_limits)->IsValid());
    EXPECT_FALSE(Lock(data.m_settings)->IsValid());
    EXPECT_FALSE(Lock(data.m_health)->IsValid());
    EXPECT_FALSE(Lock(data.m_state)->IsValid());
    EXPECT_FALSE(Lock(data.m_proxy_state)->IsValid());
    EXPECT_FALSE(Lock(data.m_proxy_health)->IsValid());

    EXPECT_EQ(Lock(data.m_system)->m_panelID, -1);
    EXPECT_EQ(Lock(data.m_bd)->m_portCount, 0u);
    EXPECT_TRUE(Lock(data.m_bd)->m_ledPanelPresent);
    EXPECT_FALSE(Lock(data.m_bd)->m_lcdPanelPresent);
    // No gate has been entered for these ports, so what comes back is a default gate: state 'U',
    // index -1 and no current.
    for (const std::size_t port : {0u, 1u, 12u}) {
        const GateData gate = Lock(data.m_proxy_state)->GetGate(port);
        EXPECT_EQ(gate.m_state, 'U');
        EXPECT_EQ(gate.m_index, -1);
        EXPECT_EQ(gate.m_milliAmps, 0);
    }
    EXPECT_EQ(&data.m_state.GetDevice(), &device);
}

// The m_valid flag is needed but does not suffice for most records: they also ask for a field that
// a usable reply must have filled.
TEST(HubStateRecords, ValidityRules) {
    // Each case starts from a record whose reply was read completely.
    struct Case {
        const char* name;
        std::function<bool()> isValid;
        bool expected;
    };
    auto idWith = [](std::string manufacturer, char mode, std::string model) {
        return [=] {
            id r;
            r.m_valid = true;
            r.m_manufacturer = manufacturer;
            r.m_operatingMode = mode;
            r.m_model = model;
            return r.IsValid();
        };
    };
    auto settingsWith = [](int entries, bool hasMap) {
        return [=] {
            settings r;
            r.m_valid = true;
            // Sets apart no map from an empty map, both of which are invalid. With hasMap false
            // and one entry, Set has to make the map itself.
            if (hasMap) r.m_values = std::make_shared<settings::Values>();
            for (int i = 0; i < entries; ++i) r.Set("key" + std::to_string(i), "1");
            return r.IsValid();
        };
    };
    const Case cases[] = {
        {"id complete", idWith("Quendarium", 'm', "HubX"), true},
        {"id in boot loader", idWith("Quendarium", 'b', "HubX"), true},
        {"id without mode", idWith("Quendarium", 0, "HubX"), false},
        {"id without manufacturer", idWith("", 'm', "HubX"), false},
        {"id without model", idWith("Quendarium", 'm', ""), false},
        {"id not read",
         [] {
             // The texts and the mode are complete but m_valid stays unset, which is enough to
             // make the record invalid.
             id r;
             r.m_manufacturer = "Quendarium";
             r.m_operatingMode = 'm';
             r.m_model = "HubX";
             return r.IsValid();
         },
         false},
        {"system with name",
         [] {
             data::system r;
             r.m_valid = true;
             r.m_name = "HubX";
             return r.IsValid();
         },
         true},
        {"system without name",
         [] {
             data::system r;
             r.m_valid = true;
             r.m_fullName = "Hub X 8 port";
             return r.IsValid();
         },
         false},
        {"bd with ports",
         [] {
             bd r;
             r.m_valid = true;
             r.m_portCount = 8;
             return r.IsValid();
         },
         true},
        {"bd without ports",
         [] {
             bd r;
             r.m_valid = true;
             r.m_nodeCount = 2;
             return r.IsValid();
         },
         false},
        {"limits read",
         [] {
             limits r;
             r.m_valid = true;
             return r.IsValid();
         },
         true},
        {"settings without map", settingsWith(0, false), false},
        {"settings with empty map", settingsWith(0, true), false},
        {"settings with one entry", settingsWith(1, false), true},
        {"health with start time",
         [] {
             health r;
             r.m_valid = true;
             r.m_upSince = 123;
             return r.IsValid();
         },
         true},
        {"health without start time",
         [] {
             health r;
             r.m_valid = true;
             // A reading is not enough: the start time decides.
             r.m_5vOne.m_current = 5.1f;
             return r.IsValid();
         },
         false},
        {"proxy health with start time",
         [] {
             proxy_health r;
             r.m_valid = true;
             r.m_upSince = 1;
             return r.IsValid();
         },
         true},
        {"proxy health without start time",
         [] {
             proxy_health r;
             r.m_valid = true;
             return r.IsValid();
         },
         false},
        {"gates with port count",
         [] {
             proxy_state r;
             r.m_valid = true;
             r.m_expectedGates = 4;
             return r.IsValid();
         },
         true},
        {"gates without port count",
         [] {
             proxy_state r;
             r.m_valid = true;
             // An entry for a port does not count; m_expectedGates decides.
             r.m_gates[1] = GateData{};
             return r.IsValid();
         },
         false},
        {"command error does not decide",
         [] {
             limits r;
             r.m_valid = true;
             r.m_commandError = true;
             return r.IsValid();
         },
         true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.isValid(), c.expected) << c.name;
}

// In the valid cases the highest port with an entry equals the expected count. For 8 expected,
// ports 1 to 8 pass, 1 to 7 and 1 to 9 fail, and an extra entry for port 0 changes nothing. An
// empty map fails even when 0 are expected; it takes the entry for port 0 to pass.
TEST(HubStateRecords, PortStateValidity) {
    struct Case {
        std::size_t expected;
        std::size_t first;
        std::size_t last;  // ports first..last get entries; last < first means none
        bool valid;
    };
    // The largest size_t plus 1 wraps to 0, which is the size of an empty map, so a check that
    // adds 1 to the expected count could take the last case for a match.
    const Case cases[] = {
        {8, 1, 8, true},  {8, 0, 8, true},  {8, 1, 7, false}, {8, 1, 9, false},
        {0, 0, 0, true},  {0, 1, 0, false}, {0, 1, 1, false}, {0, 0, 1, false}, {1, 1, 1, true},
        {std::numeric_limits<std::size_t>::max(), 1, 0, false},  // a damaged count on an empty map
    };
    for (const auto& c : cases) {
        state s;
        s.m_valid = true;
        for (std::size_t port = c.first; port <= c.last && c.first <= c.last; ++port) s.SetSlotState(port, nullptr);
        s.m_expectedSlots = c.expected;
        EXPECT_EQ(s.IsValid(), c.valid) << "expected " << c.expected << ", ports " << c.first << ".." << c.last;
        s.m_valid = false;
        EXPECT_FALSE(s.IsValid());
    }
}

// One byte outside printable ASCII is enough to have the whole text wrapped as a corrupted value.
// Inside the wrapping, control characters are written as escapes and high bytes are turned into
// UTF-8 by the Windows-1252 table: 0xE9 becomes the two bytes C3 A9, and 0x80 becomes E2 82 AC,
// the euro sign.
TEST(HubStateRecords, HubTextIsStoredReadable) {
    const struct {
        std::string in;
        std::string stored;
    } cases[] = {
        {"QH-8 Hub", "QH-8 Hub"},
        {"", ""},
        {"\xE9", "<corrupted value '\xC3\xA9'>"},
        {"Caf\xE9", "<corrupted value 'Caf\xC3\xA9'>"},
        {"a\tb", "<corrupted value 'a\\tb'>"},
        {"SN\x01", "<corrupted value 'SN\\x01'>"},
        {"\x80"s, "<corrupted value '\xE2\x82\xAC'>"},
    };
    for (const auto& c : cases) {
        std::string stored = "previous";
        IDataInterface::SafeAssignWithCorruptionCheck(stored, c.in);
        EXPECT_EQ(stored, c.stored) << c.in;
    }
    // A fixed text of 32 as source, a fixed text as destination, and a text stored onto itself.
    std::string fromFixed;
    IDataInterface::SafeAssignWithCorruptionCheck(fromFixed, qdrm::FixedString<32>("Hub \xE9"));
    EXPECT_EQ(fromFixed, "<corrupted value 'Hub \xC3\xA9'>");
    qdrm::FixedString<32> fixed("old");
    IDataInterface::SafeAssignWithCorruptionCheck(fixed, std::string("\xE9"));
    // The wrapped text takes 22 bytes: 18 before the quoted value, 2 for the value and 2 after it,
    // so it fits a fixed text of 32.
    EXPECT_EQ(fixed.view(), "<corrupted value '\xC3\xA9'>");
    std::string self = "x\xE9";
    // Source and destination are one object, so the result must not be built by writing into the
    // text still being read.
    IDataInterface::SafeAssignWithCorruptionCheck(self, self);
    EXPECT_EQ(self, "<corrupted value 'x\xC3\xA9'>");
}

TEST(HubStateRecords, LimitRangesKeepMinimumBelowMaximum) {
    limits r;
    // A new minimum above the maximum lifts the maximum with it, and a new maximum below the
    // minimum pulls the minimum down. The last call wins: after 5.2 and then 4.8, both ends are
    // 4.8.
    r.m_5v.SetMin(5.2f);
    EXPECT_FLOAT_EQ(r.m_5v.m_max, 5.2f);
    r.m_5v.SetMax(4.8f);
    EXPECT_FLOAT_EQ(r.m_5v.m_min, 4.8f);
    EXPECT_FLOAT_EQ(r.m_5v.m_max, 4.8f);

    r.m_12v.SetMin(11.0f);
    r.m_12v.SetMax(13.0f);
    EXPECT_FLOAT_EQ(r.m_12v.m_min, 11.0f);
    EXPECT_FLOAT_EQ(r.m_12v.m_max, 13.0f);
    r.m_12v.SetMin(14.0f);
    EXPECT_FLOAT_EQ(r.m_12v.m_max, 14.0f);
}

TEST(HubStateRecords, EqualityLeavesOutWhatDoesNotIdentify) {
    id a;
    a.m_manufacturer = "Quendarium";
    a.m_serialNumber = "A1";
    id b = a;
    // These two fields take no part in the comparison, so a and b differ only once the serial
    // number changes.
    b.m_pv = "3";
    b.m_valid = true;
    EXPECT_TRUE(a == b);
    b.m_serialNumber = "A2";
    EXPECT_FALSE(a == b);

    bd boardA;
    boardA.m_portCount = 8;
    boardA.m_nodes.resize(1);
    boardA.m_nodes[0].m_type = bd::NodeType::Hub;
    boardA.m_nodes[0].m_ports.resize(2);
    bd boardB = boardA;
    boardB.m_powerDeliveryVersion = 3;
    boardB.m_hasRootNode = true;
    boardB.m_ledPanelPresent = false;
    boardB.m_lcdPanelPresent = true;
    boardB.m_nodes[0].m_rootIndex = 4;
    EXPECT_TRUE(boardA == boardB);
    // The comparison goes down into the ports of a node, where a changed location does count.
    boardB.m_nodes[0].m_ports[1].m_locationID3 = 0x02110000;
    EXPECT_FALSE(boardA == boardB);

    data::system s1;
    data::system s2;
    s2.m_group = 'H';
    EXPECT_FALSE(s1 == s2);

    health h1;
    health h2;
    EXPECT_TRUE(h1 == h2);
    h2.m_12v.m_flags = qdrm::common::data::OverVoltage;
    EXPECT_FALSE(h1 == h2);
    h1.m_pulseWidthModulation = std::numeric_limits<float>::quiet_NaN();
    const health nanCopy = h1;
    EXPECT_FALSE(h1 == nanCopy);  // a reading that is not a number never compares equal
}

// Set puts a changed copy of the map in place of the old one, so a reader that holds the old
// pointer keeps a fixed set of entries. Here the held map still has 1 entry and "hub one" after
// two further calls, while the new one has 2.
TEST(HubStateRecords, SettingsMapIsNeverChangedUnderAReader) {
    settings r;
    r.Set("name", "hub one");
    const auto held = r.m_values;
    r.Set("name", "hub two");
    r.Set("beep", "off");
    EXPECT_EQ(held->size(), 1u);
    EXPECT_EQ(held->at("name"), "hub one");
    EXPECT_EQ(r.m_values->at("name"), "hub two");
    EXPECT_EQ(r.m_values->size(), 2u);
    // Clear lets go of the record's own pointer; the map lives on for as long as `held` does.
    r.Clear();
    EXPECT_FALSE(r.m_values);
    EXPECT_EQ(held->at("name"), "hub one");
}

// Fills a hub's state as the parsers would, one block at a time.
void FillState(DeviceData& data, int poll) {
    {
        auto v = Lock(data.m_id);
        v->m_manufacturer = "Quendarium";
        v->m_model = "QH-8";
        v->m_operatingMode = 'm';
        v->m_serialNumber = "SN" + std::to_string(poll);
        v->m_valid = true;
    }
    {
        auto v = Lock(data.m_bd);
        v->m_portCount = 2;
        v->m_nodeCount = 1;
        v->m_nodes.assign(1, bd::Node{});
        v->m_nodes[0].m_type = bd::NodeType::Hub;
        v->m_nodes[0].m_locationID2 = 0x01100000u + static_cast<unsigned>(poll);
        v->m_valid = true;
    }
    {
        auto v = Lock(data.m_settings);
        v->Set("poll", std::to_string(poll));
        v->m_valid = true;
    }
    {
        auto v = Lock(data.m_state);
        v->InitialiseSlots(2);
        for (std::size_t port = 1; port <= 2; ++port) {
            auto record = std::make_shared<SlotConnectionState>();
            record->m_port = static_cast<std::int32_t>(port);
            record->m_milliAmps = poll;
            v->SetSlotState(port, record);
        }
        v->m_valid = true;
    }
    {
        auto v = Lock(data.m_proxy_state);
        v->m_gates[1].m_milliAmps = poll;
        v->m_expectedGates = 2;
    }
}

TEST(HubStateRecords, CopyKeepsThePollItWasTakenAt) {
    qdrm::test::FakeDevice device;
    DeviceData& data = device.Data();
    FillState(data, 1);

    PlainDeviceData copy;
    copy = data;
    const auto port1 = Lock(data.m_state)->GetSlotState(1);
    const auto map = Lock(data.m_settings)->m_values;
    EXPECT_TRUE(copy.id.IsValid());
    EXPECT_TRUE(copy.state.IsValid());
    EXPECT_TRUE(copy.settings.IsValid());
    EXPECT_EQ(copy.id.m_serialNumber, "SN1");
    // Records and the settings map are shared, the board tree is duplicated.
    EXPECT_EQ(copy.state.GetSlotState(1), port1);
    EXPECT_EQ(copy.settings.m_values, map);
    EXPECT_NE(&copy.bd.m_nodes[0], &Lock(data.m_bd)->m_nodes[0]);

    // Poll 2 overwrites the live blocks. The copy must keep the values of poll 1 where it shares
    // objects as well as where it duplicated them, and the device must show 2.
    FillState(data, 2);
    EXPECT_EQ(copy.id.m_serialNumber, "SN1");
    EXPECT_EQ(copy.bd.m_nodes[0].m_locationID2, 0x01100001u);
    EXPECT_EQ(copy.settings.m_values->at("poll"), "1");
    EXPECT_EQ(copy.state.GetSlotState(1)->m_milliAmps, 1);
    EXPECT_EQ(copy.proxy_state.GetGate(1).m_milliAmps, 1);
    EXPECT_EQ(Lock(data.m_settings)->m_values->at("poll"), "2");
    EXPECT_EQ(Lock(data.m_state)->GetSlotState(1)->m_milliAmps, 2);

    // A copy of the copy, and a copy onto itself, keep everything.
    PlainDeviceData second = copy;
    // Self-assignment must not release the shared records or empty the lists before they are read.
    second = second;
    EXPECT_EQ(second.state.GetSlotState(2), copy.state.GetSlotState(2));
    EXPECT_EQ(second.state.m_expectedSlots, 2u);
}

}  // namespace
