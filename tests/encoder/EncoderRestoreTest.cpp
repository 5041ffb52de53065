// Restoring: a full snapshot gives back the hub's state; a damaged one changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DataStorage_protobuf.pb.h"
#include "SnapshotText.h"
#include "TestHub.h"
#include "qdrmapi/data/PlainDeviceData.h"
#include "qdrmapi/encoder/EncodedUnitData.h"

namespace {

using namespace qdrm;
using namespace qdrm::api::data;
using api::DataCommunicationMode;
using api::EncodedUnitData;
using api::IDataInterface;
using api::SaveType;

// m_upSince is in nanoseconds, but a snapshot carries up-time in whole seconds. A round trip can
// therefore move the start by a fraction of a second, which is why ExpectTestHubState allows two
// seconds.
constexpr std::int64_t Second = 1'000'000'000;

std::unique_ptr<EncodedUnitData> MakeRestoringEncoder(const api::DeviceHandle& device) {
    return EncodedUnitData::Create(device, DataCommunicationMode::Protobuf);
}

template <typename T>
api::IDataAccessorInstance<T> Lock(api::IDataInterfaceAccessor<T>& block) {
    // Access lasts as long as the returned object. Used as a temporary it ends with the statement;
    // a named one lasts to the end of its scope, so tests add braces where a later step needs the
    // same block.
    return api::IDataAccessorInstance<T>(block);
}

bool SameLimits(const limits& a, const limits& b) {
    // Leaves out m_valid, so a test that cares about the flag has to check it separately.
    return a.m_5v == b.m_5v && a.m_12v == b.m_12v && a.m_temperature == b.m_temperature;
}

// Restores `bytes` into the hub through a fresh encoder, as hub discovery does.
bool RestoreInto(const api::DeviceHandle& device, const std::string& bytes) {
    // The encoder is new on each call, so nothing remembered from an earlier save or restore can
    // help: the result rests on the bytes and on what the device already holds.
    auto encoder = MakeRestoringEncoder(device);
    encoder->GetBuffer().Assign(bytes);
    return encoder->Restore();
}

void ExpectSamePorts(const state& restored, const state& original) {
    const auto restoredPorts = restored.GetSlotStates();
    const auto originalPorts = original.GetSlotStates();
    // The sizes must match before the loop, which walks only the original's ports and would miss
    // extra restored ones. A failed ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(restoredPorts.size(), originalPorts.size());
    for (const auto& [port, record] : originalPorts) {
        SCOPED_TRACE(port);
        const auto& copy = restoredPorts.at(port);
        // Both sides need a record for each port, so this helper does not fit a table with empty
        // entries.
        ASSERT_TRUE(copy && record);
        // A restored record belongs to no owner, whatever the original had.
        EXPECT_EQ(copy->m_owner, nullptr);
        EXPECT_EQ(copy->m_port, record->m_port);
        EXPECT_EQ(copy->m_milliAmps, record->m_milliAmps);
        EXPECT_EQ(copy->m_voltage10mv, record->m_voltage10mv);
        EXPECT_EQ(copy->m_originalFlags, record->m_originalFlags);
        EXPECT_EQ(copy->m_mode, record->m_mode);
        // Tells just two modes apart: 'C' must give Charge and any other letter Sync. A hub with a
        // biased port would fail here, since a restore gives that port SetPortMode::Biased.
        EXPECT_EQ(copy->m_setPortMode, record->m_mode == 'C' ? SetPortMode::Charge : SetPortMode::Sync);
        EXPECT_EQ(copy->m_connection, record->m_connection);
        EXPECT_EQ(copy->m_state, record->m_state);
        EXPECT_EQ(copy->m_profileId, record->m_profileId);
        EXPECT_EQ(copy->m_timeCharging, record->m_timeCharging);
        EXPECT_EQ(copy->m_timeCharged, record->m_timeCharged);
        EXPECT_EQ(copy->m_energyUsedWattHours, record->m_energyUsedWattHours);
        EXPECT_EQ(copy->m_quickChargeState, record->m_quickChargeState);
        EXPECT_EQ(copy->m_voltagePresent, record->m_voltagePresent);
        EXPECT_EQ(copy->m_pdContract, record->m_pdContract);
        // Expected to be None whatever the original holds, so this line does not compare the two.
        EXPECT_EQ(copy->m_sanitisedMode, SanitisedPortMode::None);
    }
    EXPECT_EQ(restored.m_expectedSlots, original.m_expectedSlots);
    EXPECT_TRUE(restored.m_valid);
}

// Compares everything a full snapshot carries of the test hub with `restored`.
void ExpectTestHubState(const PlainDeviceData& restored, const PlainDeviceData& original) {
    EXPECT_TRUE(restored.id == original.id);
    EXPECT_TRUE(restored.id.m_valid);
    EXPECT_EQ(restored.id.m_pv, "");
    EXPECT_TRUE(SameLimits(restored.limits, original.limits));
    EXPECT_TRUE(restored.system.m_fullName == original.system.m_fullName);
    EXPECT_EQ(restored.system.m_name, original.system.m_name);
    EXPECT_EQ(restored.system.m_localName, original.system.m_localName);
    // Fixed values and not a comparison with the original: two blocks that were both left at their
    // defaults would compare equal and prove nothing.
    EXPECT_EQ(restored.system.m_group, 'B');
    EXPECT_EQ(restored.system.m_panelID, 3);
    EXPECT_TRUE(restored.system.m_lcdSupported);
    EXPECT_FALSE(restored.system.m_hasProxyBoard) << "not in a snapshot";
    EXPECT_TRUE(restored.system.m_valid);
    EXPECT_TRUE(restored.bd == original.bd);
    EXPECT_EQ(restored.bd.m_powerDeliveryVersion, 3);
    EXPECT_TRUE(restored.bd.m_ledPanelPresent);
    EXPECT_FALSE(restored.bd.m_lcdPanelPresent);
    ASSERT_EQ(restored.bd.m_nodes.size(), 2u);
    EXPECT_EQ(restored.bd.m_nodes[1].m_type, bd::NodeType::Root);
    EXPECT_EQ(restored.bd.m_nodes[1].m_rootIndex, -1);
    EXPECT_TRUE(restored.bd.m_valid);
    // The save counted whole seconds of up-time.
    EXPECT_NEAR(static_cast<double>(restored.health.m_upSince), static_cast<double>(original.health.m_upSince),
                2.0 * Second);
    EXPECT_EQ(restored.health.m_5vOne, original.health.m_5vOne);
    // The second 5 V rail must come back default-built; a restore that mixed up the two rails
    // would show here.
    EXPECT_EQ(restored.health.m_5vTwo, VoltageRail{});
    EXPECT_EQ(restored.health.m_12v, original.health.m_12v);
    EXPECT_EQ(restored.health.m_temperature, original.health.m_temperature);
    EXPECT_EQ(restored.health.m_pulseWidthModulation, original.health.m_pulseWidthModulation);
    EXPECT_TRUE(restored.health.m_rebooted);
    EXPECT_TRUE(restored.health.m_valid);
    ExpectSamePorts(restored.state, original.state);
}

TEST(SnapshotRestore, FullSnapshotGivesAnEmptyHubTheSameState) {
    test::TestHub hub;
    auto encoder = MakeRestoringEncoder(hub.m_device);
    encoder->Save(SaveType::Full);
    PlainDeviceData original;
    // A plain copy of the hub's blocks, to compare with after the hub itself is no longer looked
    // at.
    original = hub.Data();

    test::FakeHub empty;
    // The view is copied into a string, so the saving encoder keeps its buffer for the second
    // restore below.
    ASSERT_TRUE(RestoreInto(empty, std::string(encoder->GetBuffer().view())));
    PlainDeviceData restored;
    restored = empty.Data();
    ExpectTestHubState(restored, original);

    PlainDeviceData plain;
    // Restores from the bytes this encoder saved itself, this time into plain data without a hub,
    // and must reach the same state.
    ASSERT_TRUE(encoder->Restore(plain));
    ExpectTestHubState(plain, original);
}

TEST(SnapshotRestore, PortsAreEnteredOnlyWhereTheTableHasRoom) {
    test::FakeHub device;
    // Taken on both sides of the restore: an up-time of 0 means started now, so m_upSince must
    // fall between the two readings.
    const std::int64_t before = MonotonicNanoseconds();
    // Eight ports are expected, so ids 1 and 5 fit, while 12 is past the end and 0 and -3 lie
    // below the first port. Those three are dropped without failing the restore.
    ASSERT_TRUE(RestoreInto(device, test::EncodeSnapshot(R"(
        m_health { m_systemUpTime: 0 }
        m_slots {
          m_expectedSlots: 8
          m_slots { m_id: 1 m_mode: PortMode_Biased m_milliAmps: 12 }
          m_slots { m_id: 5 m_mode: PortMode_P }
          m_slots { m_id: 12 m_mode: PortMode_Off }
          m_slots { m_id: 0 m_mode: PortMode_Sync }
          m_slots { m_id: -3 m_mode: PortMode_Sync }
        })")));
    const std::int64_t after = MonotonicNanoseconds();

    const auto health = Lock(device.Data().m_health);
    EXPECT_GE(health->m_upSince, before) << "an up-time of 0 starts at the restore";
    EXPECT_LE(health->m_upSince, after);

    const auto ports = Lock(device.Data().m_state);
    EXPECT_EQ(ports->m_expectedSlots, 8u);
    const auto map = ports->GetSlotStates();
    std::vector<std::size_t> entries, withRecords;
    for (const auto& [port, record] : map) {
        entries.push_back(port);
        // The table has an entry for each expected port, but an entry without a record is null.
        // Code that walks the map has to test for that.
        if (record) withRecords.push_back(port);
    }
    EXPECT_EQ(entries, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(withRecords, (std::vector<std::size_t>{1, 5}));
    EXPECT_EQ(map.at(1)->m_setPortMode, SetPortMode::Biased);
    EXPECT_EQ(map.at(1)->m_milliAmps, 12);
    // PortMode_P is restored as Charge, while PortMode_Biased above keeps a mode of its own.
    EXPECT_EQ(map.at(5)->m_setPortMode, SetPortMode::Charge);
    EXPECT_EQ(map.at(5)->m_owner, nullptr);
    EXPECT_TRUE(ports->m_valid);
}

TEST(SnapshotRestore, AbsentBlocksStayAsTheyWere) {
    test::TestHub hub;
    // Made invalid first, so that the check after the restore can tell an untouched flag from one
    // the restore set to true.
    Lock(hub.Data().m_limits)->m_valid = false;
    PlainDeviceData before;
    before = hub.Data();
    ASSERT_TRUE(RestoreInto(hub.m_device, test::EncodeSnapshot(R"(m_health { m_pulseWidthModulation: 0.5 })")));

    PlainDeviceData after;
    after = hub.Data();
    EXPECT_EQ(after.health.m_pulseWidthModulation, 0.5f);
    EXPECT_TRUE(after.id == before.id);
    EXPECT_TRUE(SameLimits(after.limits, before.limits));
    EXPECT_FALSE(after.limits.m_valid);
    EXPECT_TRUE(after.system == before.system);
    EXPECT_TRUE(after.bd == before.bd);
    EXPECT_TRUE(after.state.HasSameSlotStates(before.state));
    // Limits of a pair that is present, and only those.
    ASSERT_TRUE(RestoreInto(hub.m_device, test::EncodeSnapshot(R"(m_systemLimits { m_12v { m_min: 9 m_max: 10 } })")));
    const auto limits = Lock(hub.Data().m_limits);
    // Only the 12 V pair was in the snapshot. The 5 V pair stays, and a partial block does not
    // turn invalid limits into valid ones.
    EXPECT_EQ(limits->m_12v, (limits::Range{9.0f, 10.0f}));
    EXPECT_EQ(limits->m_5v, before.limits.m_5v);
    EXPECT_FALSE(limits->m_valid);
}

TEST(SnapshotRestore, HubTextOutsidePrintableAsciiIsMarked) {
    test::FakeHub device;
    // Valid UTF-8 ("é"), yet not what a hub sends.
    ASSERT_TRUE(RestoreInto(device, test::EncodeSnapshot(R"(m_hardwareInfo { m_model: "Q\303\251" m_serialNumber: "QH1" })")));
    const auto id = Lock(device.Data().m_id);
    // rfind from position 0 tests for a prefix. The mark is put on the one bad field: the restore
    // succeeds and the serial number beside it stays plain.
    EXPECT_EQ(id->m_model.rfind("<corrupted value '", 0), 0u) << id->m_model;
    EXPECT_EQ(id->m_serialNumber, "QH1");
}

// A hub's saved file is written and read back on every discovery: its texts must not
// grow a mark each time.
TEST(SnapshotRestore, MarkedTextIsStableAcrossSavesAndRestores) {
    test::TestHub hub;
    {
        // The braces end this access before the encoder below reads the same hub.
        auto id = Lock(hub.Data().m_id);
        IDataInterface::SafeAssignWithCorruptionCheck(id->m_model, std::string("Q\xE9"));
        IDataInterface::SafeAssignWithCorruptionCheck(id->m_group, std::string("lab\x01"));
    }
    IDataInterface::SafeAssignWithCorruptionCheck(Lock(hub.Data().m_system)->m_fullName, std::string("Hub \x99"));
    // Each round restores into a fresh hub and saves that one again.
    std::vector<std::unique_ptr<test::FakeHub>> hubs;
    // Declared after the vector, so the handle is destroyed before the hubs it may refer to. The
    // vector holds pointers, so a hub does not move when the vector grows.
    api::DeviceHandle source = hub.m_device;
    // Round 0 saves the texts marked by hand above; rounds 1 and 2 save texts that have already
    // been through a restore. A mark added on each pass would fail the comparison.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto encoder = MakeRestoringEncoder(source);
        encoder->Save(SaveType::Full);
        auto& next = *hubs.emplace_back(std::make_unique<test::FakeHub>());
        ASSERT_TRUE(RestoreInto(next, std::string(encoder->GetBuffer().view())));
        {
            const auto id = Lock(next.Data().m_id);
            // The byte E9 is not valid UTF-8 by itself, so the mark shows it as the character é,
            // the bytes C3 A9. The control byte 01 in the next text is written out as \x01.
            EXPECT_EQ(id->m_model, "<corrupted value 'Q\xC3\xA9'>");
            EXPECT_EQ(id->m_group, "<corrupted value 'lab\\x01'>");
            EXPECT_EQ(id->m_manufacturer, "Quendarium");
        }
        // The byte 99 appears as the trade mark sign, as in Windows-1252, and not as a control
        // character.
        EXPECT_EQ(Lock(next.Data().m_system)->m_fullName, "<corrupted value 'Hub \xE2\x84\xA2'>");
        // The hub just restored becomes the source that the next round saves.
        source = next;
    }

    // Only what a mark can hold is taken as marked: a control byte inside is hub text.
    test::FakeHub device;
    ASSERT_TRUE(RestoreInto(device, test::EncodeSnapshot(R"(m_hardwareInfo { m_model: "<corrupted value 'a\tb'>" })")));
    // The text looks like a mark but holds a real tab, which a mark would have written as \t. It
    // is therefore marked as a whole, with the tab written out inside.
    EXPECT_EQ(Lock(device.Data().m_id)->m_model, "<corrupted value '<corrupted value 'a\\tb'>'>");
}

// Deltas never carry the port count; the count they find must stay.
TEST(SnapshotRestore, ADeltaKeepsThePortCount) {
    test::TestHub hub;
    auto encoder = MakeRestoringEncoder(hub.m_device);
    encoder->Save(SaveType::Delta);  // the first save of an encoder is a full one
    const std::string full(encoder->GetBuffer().view());
    // Changes port 2 alone, so the delta has something to carry while port 1 has to survive from
    // the full snapshot.
    hub.SetPort(hub.MakePort(2, 'O', 0));
    encoder->Save(SaveType::Delta);
    const std::string delta(encoder->GetBuffer().view());
    pbs::Device message;
    ASSERT_TRUE(message.ParseFromString(delta));
    ASSERT_FALSE(message.m_keyframe());
    // Makes sure the delta really lacks the count. A protobuf number that was not sent reads as 0,
    // so a restore that took it literally would leave the hub with no ports.
    ASSERT_EQ(message.m_slots().m_expectedslots(), 0);

    test::FakeHub device;
    ASSERT_TRUE(RestoreInto(device, full));
    // The delta goes through a second, fresh encoder, so the count of 2 can only come from what
    // the device kept.
    ASSERT_TRUE(RestoreInto(device, delta));
    const auto ports = Lock(device.Data().m_state);
    EXPECT_EQ(ports->m_expectedSlots, 2u);
    const auto map = ports->GetSlotStates();
    ASSERT_EQ(map.size(), 2u);
    ASSERT_TRUE(map.at(1) && map.at(2));
    // Port 1 still has its 480 mA from the full snapshot, while port 2 shows the mode 'O' from the
    // delta.
    EXPECT_EQ(map.at(1)->m_milliAmps, 480);
    EXPECT_EQ(map.at(2)->m_mode, 'O');
    EXPECT_TRUE(ports->IsValid());

    // The same into a plain copy.
    PlainDeviceData plain;
    encoder->GetBuffer().Assign(full);
    ASSERT_TRUE(encoder->Restore(plain));
    // Assign replaces the buffer, so the encoder holds only the delta now and the count has to
    // come from the plain copy.
    encoder->GetBuffer().Assign(delta);
    ASSERT_TRUE(encoder->Restore(plain));
    EXPECT_EQ(plain.state.m_expectedSlots, 2u);
}

// A cache file is outside input: every count and code is checked before anything
// is applied, so a damaged file leaves the hub exactly as it was.
TEST(SnapshotRestore, DamagedSnapshotsApplyNothing) {
    // Sound blocks that most rows add their damage to. If a restore applied blocks as it went, the
    // model "Damaged" would show up in the hub.
    const std::string valid = R"(
        m_hardwareInfo { m_model: "Damaged" m_serialNumber: "X" }
        m_systemLimits { m_5v { m_min: 1 m_max: 2 } }
        m_health { m_systemUpTime: 5 m_rebooted: true }
    )";
    struct Case {
        const char* name;
        std::string bytes;
        bool restores;
    };
    // The counts are tried at both sides of their limits: a group of 128 and a port count of 256
    // fail, while the last row passes with 127 and 255. Rows that damage health or limits write
    // their own text, because the shared one already has those blocks.
    std::vector<Case> cases{
        {"group above 127", test::EncodeSnapshot(valid + "m_systemParameters { m_group: 128 }"), false},
        {"huge group", test::EncodeSnapshot(valid + "m_systemParameters { m_group: 4000000000 }"), false},
        {"negative port count", test::EncodeSnapshot(valid + "m_hardwareCapability { m_portCount: -1 }"), false},
        {"huge port count", test::EncodeSnapshot(valid + "m_hardwareCapability { m_portCount: 256 }"), false},
        {"negative node count", test::EncodeSnapshot(valid + "m_hardwareCapability { m_nodeCount: -5 }"), false},
        {"huge node count", test::EncodeSnapshot(valid + "m_hardwareCapability { m_nodeCount: 100000 }"), false},
        {"negative expected ports", test::EncodeSnapshot(valid + "m_slots { m_expectedSlots: -1 }"), false},
        {"huge expected ports", test::EncodeSnapshot(valid + "m_slots { m_expectedSlots: 2147483647 }"), false},
        {"infinite rail reading",
         test::EncodeSnapshot(R"(m_hardwareInfo { m_model: "Damaged" } m_health { m_5vOne { m_current: inf } })"),
         false},
        {"NaN temperature range",
         test::EncodeSnapshot(R"(m_hardwareInfo { m_model: "Damaged" }
            m_health { m_temperature { m_range { m_max: nan } } })"),
         false},
        {"NaN limit", test::EncodeSnapshot(R"(m_hardwareInfo { m_model: "Damaged" } m_systemLimits { m_12v { m_min: nan } })"),
         false},
        {"infinite pulse width", test::EncodeSnapshot(R"(m_health { m_pulseWidthModulation: -inf })"), false},
        {"infinite port energy",
         test::EncodeSnapshot(valid + "m_slots { m_expectedSlots: 2 m_slots { m_id: 1 m_energyUsedWattHours: inf } }"),
         false},
        {"not a snapshot", "\x0A\x05" "ab", false},
        {"invalid UTF-8", test::EncodeSnapshot(valid) + "\x2A\x02\x1A\xFF", false},
        {"largest counts", test::EncodeSnapshot(valid + R"(m_systemParameters { m_group: 127 }
            m_hardwareCapability { m_portCount: 255 m_nodeCount: 255 } m_slots { m_expectedSlots: 255 })"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own hub, so a row that does restore cannot change what another one
        // starts from.
        test::TestHub hub;
        PlainDeviceData before;
        before = hub.Data();

        EXPECT_EQ(RestoreInto(hub.m_device, c.bytes), c.restores);
        PlainDeviceData plain;
        auto encoder = MakeRestoringEncoder(hub.m_device);
        encoder->GetBuffer().Assign(c.bytes);
        // The plain restore has to reach the same verdict as the one into the hub.
        EXPECT_EQ(encoder->Restore(plain), c.restores);
        if (c.restores) {
            EXPECT_EQ(Lock(hub.Data().m_state)->m_expectedSlots, 255u);
            EXPECT_EQ(plain.id.m_model, "Damaged");
            // The checks below demand that nothing changed, which does not hold for a row that
            // restores.
            continue;
        }
        PlainDeviceData after;
        after = hub.Data();
        EXPECT_TRUE(after.id == before.id);
        EXPECT_TRUE(SameLimits(after.limits, before.limits));
        EXPECT_TRUE(after.system == before.system);
        EXPECT_TRUE(after.bd == before.bd);
        EXPECT_TRUE(after.health == before.health);
        EXPECT_TRUE(after.state.HasSameSlotStates(before.state));
        // Compared separately from the port records, since a damaged count could be applied even
        // when no record changes.
        EXPECT_EQ(after.state.m_expectedSlots, before.state.m_expectedSlots);
        // The plain copy started default-built, so after a refused restore it must still equal a
        // new one.
        EXPECT_TRUE(plain.id == PlainDeviceData().id);
        EXPECT_TRUE(plain.health == PlainDeviceData().health);
    }
}

TEST(SnapshotRestore, UpTimeIsBoundedToACentury) {
    // This is 3,162,240,000 seconds, too many for 32 bits, hence the LL. In nanoseconds it is
    // about 3.16e18, still below the 64-bit limit of about 9.22e18; the largest up-time below
    // would overflow if it were converted unbounded.
    constexpr std::int64_t century = 100LL * 366 * 24 * 3600;
    struct Case {
        const char* upTime;
        std::int64_t savedAgain;
    };
    // Too large a value is cut to the century and a negative one raised to 0, while 3600 passes
    // unchanged. None of them makes the restore fail.
    for (const Case& c : {Case{"9223372036854775807", century}, Case{"-9223372036854775808", 0},
                          Case{"-5", 0}, Case{"3600", 3600}}) {
        SCOPED_TRACE(c.upTime);
        test::FakeHub device;
        ASSERT_TRUE(RestoreInto(device, test::EncodeSnapshot(std::string("m_health { m_systemUpTime: ") + c.upTime + " }")));
        auto encoder = MakeRestoringEncoder(device);
        // The bound is seen through a second save, which works the up-time out again from the
        // restored start. The exact comparison counts on less than a second passing between
        // restore and save.
        encoder->Save(SaveType::FullDynamic);
        pbs::Device saved;
        ASSERT_TRUE(saved.ParseFromArray(encoder->GetBuffer().data(), static_cast<int>(encoder->GetBuffer().size())));
        EXPECT_EQ(saved.m_health().m_systemuptime(), c.savedAgain);
    }
}

}  // namespace
