// Saving: the bytes of full snapshots and deltas, read back with protoc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gsl/narrow>

#include "CapturingAppender.h"
#include "DataStorage_protobuf.pb.h"
#include "SnapshotText.h"
#include "TestHub.h"
#include "WireHelpers.h"
#include "qdrmapi/encoder/EncodedUnitData.h"
#include "qdrmapi/encoder/PBLogHandler.h"

namespace {

using namespace qdrm;
using api::DataCommunicationMode;
using api::EncodedUnitData;
using api::SaveType;
using test::DecodeSnapshot;
using test::TestHub;

// Create can return null, but only for modes other than Protobuf, so the callers use the result
// unchecked. Each encoder keeps its own record of what it saved last, so a test that needs a fresh
// comparison makes another encoder.
std::unique_ptr<EncodedUnitData> MakeEncoder(const api::DeviceHandle& device) {
    return EncodedUnitData::Create(device, DataCommunicationMode::Protobuf);
}

// Reads the encoder's current buffer and leaves it as it is. Zero bytes parse as a valid message
// with no fields, so an empty delta would pass here unnoticed; tests that expect one check
// GetBuffer().empty() instead.
pbs::Device Parse(const EncodedUnitData& encoder) {
    pbs::Device message;
    EXPECT_TRUE(message.ParseFromArray(encoder.GetBuffer().data(), static_cast<int>(encoder.GetBuffer().size())));
    return message;
}

// Port 1 of the test hub as protoc prints it, a phone with its battery record on it.
std::string Port1Text(int milliAmps, int timeCharging) {
    // snprintf cuts the text at 2047 characters rather than overrun the array. A cut text would
    // then fail the comparisons, so a longer record needs a larger array.
    char text[2048];
    std::snprintf(text, sizeof text, R"(  m_slots {
    m_id: 1
    m_voltage10mv: 512
    m_milliAmps: %d
    m_mode: PortMode_Charging
    m_connection: PortConnection_Attached
    m_state: PortState_R
    m_profileId: 7
    m_timeCharging: %d
    m_timeCharged: 60
    m_energyUsedWattHours: 1.5
    m_connectedDevice {
      m_vid: 1452
      m_pid: 4776
      m_manufacturer: "Apple Inc."
      m_description: "iPhone"
      m_serial: "00008030-ABC"
      m_usbversion: 528
    }
    m_originalFlags: "CA R"
    m_quickChargeState: QuickChargeState_Plus
    m_voltagePresent: true
    m_pdContract: true
    m_battery {
      m_datasource: BatteryDataSource_IMobileDevice
      m_level: 87
      m_capacity: 2815
      m_designCapacity: 3110
      m_temperature: 29.5
      m_chargingStatus: BatteryChargingStatus_Charging
      m_health: BatteryHealth_Good
      m_internalSerialNumber: "F17X"
      m_trustLevel: TrustLevel_Paired
      m_datatype: BatteryDataType_Apple
    }
  }
)", milliAmps, timeCharging);
    // The return type is std::string, so the characters are copied out before the array goes away.
    return text;
}

// The test hub's full snapshot as protoc reads it: port 2 has no device yet an empty
// m_connectedDevice; the second 5 V rail (maximum 0), m_pv, the proxy flag, the
// root-node flag and the root index are not encoded; board node type 10 is undeclared.
const std::string FullSnapshotText = R"(m_keyFrame: true
m_health {
  m_systemUpTime: 90
  m_5vOne {
    m_current: 5.125
    m_range {
      m_min: 4.75
      m_max: 5.25
    }
    m_flags: VoltageFlags_UnderVoltage
  }
  m_12v {
    m_current: 12.25
    m_range {
      m_min: 11.5
      m_max: 12.5
    }
    m_flags: VoltageFlags_UnderAndOverVoltage
  }
  m_temperature {
    m_current: 31.5
    m_range {
      m_min: -10.5
      m_max: 45
    }
    m_flags: TemperatureFlags_OverTemperature
  }
  m_pulseWidthModulation: 0.75
  m_rebooted: true
}
m_slots {
)" + Port1Text(480, 3600) + R"(  m_slots {
    m_id: 2
    m_mode: PortMode_Sync
    m_connection: PortConnection_Detached
    m_connectedDevice {
    }
    m_originalFlags: "SD"
    m_quickChargeState: QuickChargeState_LowerQ
  }
  m_expectedSlots: 2
}
m_hardwareInfo {
  m_manufacturer: "Quendarium"
  m_operatingMode: OperatingMode_Main
  m_model: "Q16"
  m_boardID: -2147483646
  m_firmwareRevision: "2.1.7"
  m_bootloaderRevision: "1.0.3"
  m_serialNumber: "QH12345"
  m_group: "lab"
  m_formFactor: "rack"
}
m_systemParameters {
  m_fullName: "Quendarium Q16 Hub"
  m_name: "Q16"
  m_firmware: "2.1.7"
  m_compiled: "Mar  1 2024"
  m_group: 66
  m_panelID: 3
  m_lcdSupported: true
  m_localName: "bench 4"
}
m_hardwareCapability {
  m_isUSB3: true
  m_portCount: 2
  m_sync: true
  m_temperatureMonitoring: true
  m_nodeCount: 5
  m_powerDeliveryVersion: 3
  m_nodes {
    m_type: NodeType_Hub
    m_id: 1
    m_usbPortID: -1
    m_locationID2: 336592896
    m_locationID3: 337641472
    m_ports {
      m_type: NodeType_Port
      m_id: 1
      m_usbPortID: 1
      m_locationID2: 336658432
      m_locationID3: 337707008
    }
    m_ports {
      m_type: NodeType_Port
      m_id: 2
      m_usbPortID: 2
      m_locationID2: 336723968
      m_locationID3: 337772544
    }
    m_ports {
      m_type: NodeType_ControlPort
      m_id: -1
      m_usbPortID: 4
      m_locationID2: 336855040
      m_locationID3: 4294967295
    }
  }
  m_nodes {
    m_type: 10
    m_usbPortID: -1
    m_locationID2: 335544320
    m_locationID3: 4294967295
  }
  m_ledPanelPresent: true
}
m_systemLimits {
  m_5v {
    m_min: 4.5
    m_max: 5.5
  }
  m_12v {
    m_min: 11
    m_max: 13
  }
  m_temperature {
    m_min: 0.5
    m_max: 60
  }
}
)";

// Compares the whole decoded text, so a field that is added, dropped or moved in the encoder shows
// up here. The time stamp differs on each run; DecodeSnapshot keeps it out of the text and hands
// it back through the pointer.
TEST(SnapshotSave, FullSnapshotDecodesWithProtocToTheHubState) {
    TestHub hub;
    auto encoder = MakeEncoder(hub.m_device);
    // Read before the save, to bound the time stamp from below. Both bounds are inclusive because
    // two readings of the clock may be equal.
    const long long before = api::data::MonotonicNanoseconds();
    encoder->Save(SaveType::Full);
    long long timeStamp = 0;
    EXPECT_EQ(DecodeSnapshot(encoder->GetBuffer().view(), &timeStamp), FullSnapshotText);
    EXPECT_GE(timeStamp, before);
    EXPECT_LE(timeStamp, api::data::MonotonicNanoseconds());
}

// An encoder holds a counted handle: the hub stays active while it is being encoded.
TEST(SnapshotSave, OnlyProtobufHasAnEncoderAndItKeepsTheHubActive) {
    test::FakeHub device;
    EXPECT_EQ(EncodedUnitData::Create(device, DataCommunicationMode::None), nullptr);
    EXPECT_EQ(EncodedUnitData::Create(device, static_cast<DataCommunicationMode>(2)), nullptr);
    EXPECT_EQ(device.HandleCount(), 0);
    EXPECT_FALSE(device->IsActivated());
    // The count is taken as a base, since the check at the end is for one more activation and not
    // for an absolute number.
    const int activations = device->Read(device->m_activations);
    {
        // The inner scope ends the encoder's life while the hub lives on, so the checks after it
        // see the handle given back.
        auto encoder = MakeEncoder(device);
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->GetEncodingType(), DataCommunicationMode::Protobuf);
        EXPECT_EQ(device.HandleCount(), 1);
        EXPECT_TRUE(device->IsActivated());
        encoder->Save(SaveType::Full);
        // Saving must not release the encoder's handle, or the hub would go inactive between two
        // saves.
        EXPECT_TRUE(device->IsActivated());
    }
    EXPECT_EQ(device.HandleCount(), 0);
    EXPECT_FALSE(device->IsActivated());
    // One activation covers creation and save together: the hub was not switched off and on again
    // in between.
    EXPECT_EQ(device->Read(device->m_activations), activations + 1);
}

TEST(SnapshotSave, SaveTypesChooseTheBlocks) {
    TestHub hub;
    // Lists which blocks are present, the four static ones first and then health and ports, the
    // order that dynamicOnly relies on. Presence is asked for, not content, because a block can be
    // present and empty.
    auto has = [](const pbs::Device& m) {
        return std::vector<bool>{m.has_m_hardwareinfo(), m.has_m_systemlimits(), m.has_m_systemparameters(),
                                 m.has_m_hardwarecapability(), m.has_m_health(), m.has_m_slots()};
    };
    const std::vector<bool> all(6, true), dynamicOnly{false, false, false, false, true, true};

    auto dynamic = MakeEncoder(hub.m_device);
    // FullDynamic writes the static blocks too on an encoder that has saved nothing yet, so that a
    // reader starts with a complete hub. The second such save holds health and ports only, and is
    // still a key frame.
    dynamic->Save(SaveType::FullDynamic);
    EXPECT_EQ(has(Parse(*dynamic)), all);
    EXPECT_TRUE(Parse(*dynamic).m_keyframe());
    dynamic->Save(SaveType::FullDynamic);
    EXPECT_EQ(has(Parse(*dynamic)), dynamicOnly);
    EXPECT_TRUE(Parse(*dynamic).m_keyframe());
    // Full brings the static blocks back although this encoder has already written them and they
    // have not changed.
    dynamic->Save(SaveType::Full);
    EXPECT_EQ(has(Parse(*dynamic)), all);

    // A new encoder, because the one above has already saved and its delta would have something to
    // compare with.
    auto delta = MakeEncoder(hub.m_device);
    delta->Save(SaveType::Delta);  // the first save is a key frame with everything
    EXPECT_EQ(has(Parse(*delta)), all);
    EXPECT_TRUE(Parse(*delta).m_keyframe());
    delta->Save(SaveType::Delta);
    EXPECT_TRUE(delta->GetBuffer().empty()) << "nothing changed";

    // An unknown type keeps the buffer and what the next delta compares with.
    hub.SetPort(hub.MakePort(2, 'O', 0));
    // The value 7 is no save type. Port 2 has just changed to mode 'O' and that change is still
    // unsaved: had this call moved the comparison state forward, the delta after it would come out
    // empty.
    delta->Save(static_cast<SaveType>(7));
    EXPECT_TRUE(delta->GetBuffer().empty());
    delta->Save(SaveType::Delta);
    const pbs::Device changed = Parse(*delta);
    // Only port 2 changed, so port 1 is not in the list. The assertion also stops the test before
    // element 0 of an empty list is read.
    ASSERT_EQ(changed.m_slots().m_slots_size(), 1);
    EXPECT_EQ(changed.m_slots().m_slots(0).m_mode(), 'O');

    // So does an unknown type on a fresh encoder.
    auto fresh = MakeEncoder(hub.m_device);
    // This call must not count as the first save; the delta that follows still has to be complete.
    fresh->Save(static_cast<SaveType>(7));
    EXPECT_TRUE(fresh->GetBuffer().empty());
    fresh->Save(SaveType::Delta);
    EXPECT_EQ(has(Parse(*fresh)), all);
}

// What a delta is compared with belongs to the encoder and not to a hub: it is the state of the
// hub saved last, whichever handle was passed.
TEST(SnapshotSave, SavesOfAnotherHubThroughItsHandle) {
    auto& sink = test::CapturingAppender::Instance();
    TestHub hub;
    test::FakeHub other;
    auto encoder = MakeEncoder(other);
    sink.Clear();
    encoder->Save(SaveType::Full);
    EXPECT_EQ(sink.Matching("EncodedUnitData::SaveAll").size(), 1u);

    sink.Clear();
    // The flag false leaves the static blocks out of the buffer. They still become part of the
    // comparison state: the next delta is empty, although the two hubs differ in serial number and
    // that difference was not written.
    encoder->SaveAll(hub.m_device, false);
    const pbs::Device dynamic = Parse(*encoder);
    EXPECT_FALSE(dynamic.has_m_hardwareinfo());
    EXPECT_EQ(dynamic.m_slots().m_slots_size(), 2);
    encoder->SaveDelta(hub.m_device);
    EXPECT_TRUE(encoder->GetBuffer().empty()) << "compared with the test hub's state just saved";
    // The text sought is the common start of both method names. Saves through a passed handle log
    // neither, while Save on the encoder's own hub logs the one it uses.
    EXPECT_TRUE(sink.Matching("EncodedUnitData::Save").empty());
    // The encoder's own, empty hub differs from the test hub it saved last.
    encoder->Save(SaveType::Delta);
    const pbs::Device back = Parse(*encoder);
    EXPECT_TRUE(back.has_m_hardwareinfo());
    // The block is present because it differs from the test hub's, and its empty serial number is
    // the new value. Presence has to be checked apart from the value, since an absent block would
    // read as empty too.
    EXPECT_EQ(back.m_hardwareinfo().m_serialnumber(), "");
    EXPECT_FALSE(back.m_keyframe());
    EXPECT_EQ(sink.Matching("EncodedUnitData::SaveDelta").size(), 1u);
}

TEST(SnapshotSave, DeltaCarriesOnlyWhatChanged) {
    TestHub hub;
    auto encoder = MakeEncoder(hub.m_device);
    encoder->Save(SaveType::Full);

    // A poll: port 1 draws more, the first 5 V rail reads lower, and the limits
    // of the 12 V rail move. Port 2 keeps its record.
    auto port1 = std::make_shared<TestHub::Record>(*hub.Lock(hub.Data().m_state)->GetSlotState(1));
    // port1 is a copy of the stored record. The change becomes visible to the hub only when
    // SetPort puts the new record in place, and a holder of the old pointer sees no change.
    port1->m_milliAmps = 900;
    port1->m_timeCharging = 3601;
    hub.SetPort(port1);
    // The temporary that Lock returns lives to the end of the statement, so each of these changes
    // takes and releases its block's lock on its own.
    hub.Lock(hub.Data().m_health)->m_5vOne.m_current = 5.0f;
    hub.Lock(hub.Data().m_limits)->m_12v.m_max = 13.5f;

    encoder->Save(SaveType::Delta);
    long long timeStamp = 0;
    // The grain differs by block. The 5 V rail carries its changed reading without its range,
    // while up time, pulse width and the reboot flag come along unchanged. The 12 V limit goes
    // with both bounds though only the maximum moved, and port 1 goes whole. There is no
    // m_keyFrame line, as false is not printed.
    EXPECT_EQ(DecodeSnapshot(encoder->GetBuffer().view(), &timeStamp), R"(m_health {
  m_systemUpTime: 90
  m_5vOne {
    m_current: 5
  }
  m_pulseWidthModulation: 0.75
  m_rebooted: true
}
m_slots {
)" + Port1Text(900, 3601) + R"(}
m_systemLimits {
  m_12v {
    m_min: 11
    m_max: 13.5
  }
}
)");
    EXPECT_GT(timeStamp, 0);

    // A port without a device carries no m_connectedDevice in a delta; a new
    // identity goes whole; unchanged health stays out.
    hub.SetPort(hub.MakePort(2, 'B', 5));
    hub.Lock(hub.Data().m_id)->m_firmwareRevision = "2.1.8";
    encoder->Save(SaveType::Delta);
    // Port 2 shows the mode 'B' and 5 mA given to MakePort. Fields at their default value are not
    // printed, and the "SD" flags of the full snapshot are gone with the old record.
    EXPECT_EQ(DecodeSnapshot(encoder->GetBuffer().view()), R"(m_slots {
  m_slots {
    m_id: 2
    m_milliAmps: 5
    m_mode: PortMode_Biased
  }
}
m_hardwareInfo {
  m_manufacturer: "Quendarium"
  m_operatingMode: OperatingMode_Main
  m_model: "Q16"
  m_boardID: -2147483646
  m_firmwareRevision: "2.1.8"
  m_bootloaderRevision: "1.0.3"
  m_serialNumber: "QH12345"
  m_group: "lab"
  m_formFactor: "rack"
}
)");

    // Each delta becomes the base of the next, so the port and firmware changes are not sent
    // twice.
    encoder->Save(SaveType::Delta);
    EXPECT_TRUE(encoder->GetBuffer().empty());
}

// Saves without the health block leave it out; the first delta with it again carries it
// whole, though the hub's health did not change meanwhile.
TEST(SnapshotSave, HealthLeftOutIsCarriedWholeOnceIncludedAgain) {
    TestHub hub;
    auto encoder = MakeEncoder(hub.m_device);
    // Switched off before the first save, so no health has gone out by the time it is included
    // again.
    encoder->IncludeHealth(false);
    encoder->Save(SaveType::Full);
    EXPECT_FALSE(Parse(*encoder).has_m_health());
    EXPECT_TRUE(Parse(*encoder).has_m_slots());
    hub.Lock(hub.Data().m_health)->m_5vOne.m_current = 5.0f;
    encoder->Save(SaveType::Delta);
    EXPECT_TRUE(encoder->GetBuffer().empty()) << "only the health changed";

    encoder->IncludeHealth(true);
    encoder->Save(SaveType::Delta);
    const pbs::Device back = Parse(*encoder);
    ASSERT_TRUE(back.has_m_health());
    EXPECT_EQ(back.m_health().m_5vone().m_current(), 5.0f);
    // The 12 V and temperature readings have not changed since the test began. They tell a whole
    // block from a delta, which would carry only the 5 V reading changed above.
    EXPECT_EQ(back.m_health().m_12v().m_current(), 12.25f);
    EXPECT_EQ(back.m_health().m_temperature().m_current(), 31.5f);
}

TEST(SnapshotSave, PortMapsAndTheirExpectedCount) {
    struct Case {
        const char* name;
        std::vector<std::size_t> entries;      // ports the map holds
        std::vector<std::size_t> withRecords;  // of those, ports with a record
        bool slotsPresent;
        int expected;
        std::vector<int> written;
    };
    // In these cases the expected count is the number of map entries other than port 0: ports 0 to
    // 8 give 8, and ports 1, 2 and 5 give 3. A port is written if it has a record and its number
    // is not above that count, so port 5 is dropped in the third case.
    const std::vector<Case> cases{
        {"ports 0 to 8", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, true, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"three of eight polled", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}, true, 8, {1, 2, 3}},
        {"entry above the count", {1, 2, 5}, {1, 2, 5}, true, 3, {1, 2}},
        {"never parsed", {}, {}, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeHub device;
        {
            // The accessor holds the state block's lock until the closing brace, so it is free
            // again before the encoder reads the ports.
            api::IDataAccessorInstance<api::data::state> ports(device.Data().m_state);
            // An entry with a null record stands for a port that is known but not yet polled. It
            // counts toward the expected number and is not written. The loop after this one puts
            // records into some of the entries.
            for (std::size_t port : c.entries) ports->SetSlotState(port, nullptr);
            for (std::size_t port : c.withRecords) {
                auto record = std::make_shared<api::data::SlotConnectionState>();
                record->m_port = static_cast<std::int32_t>(port);
                ports->SetSlotState(port, record);
            }
        }
        auto encoder = MakeEncoder(device);
        encoder->Save(SaveType::Full);
        const pbs::Device message = Parse(*encoder);
        EXPECT_EQ(message.has_m_slots(), c.slotsPresent);
        EXPECT_EQ(message.m_slots().m_expectedslots(), c.expected);
        std::vector<int> written;
        for (const auto& slot : message.m_slots().m_slots()) {
            written.push_back(slot.m_id());
            // In a full snapshot a port without a device still has the device message, empty,
            // whereas the battery message is absent.
            EXPECT_TRUE(slot.has_m_connecteddevice());
            EXPECT_FALSE(slot.has_m_battery());
        }
        EXPECT_EQ(written, c.written);
    }
}

TEST(SnapshotSave, HubWithoutReadingsWritesEmptyHealthAndPorts) {
    test::FakeHub device;
    auto encoder = MakeEncoder(device);
    encoder->Save(SaveType::FullDynamic);
    encoder->Save(SaveType::FullDynamic);  // the second leaves the static blocks out
    // The key frame flag, the time stamp (a varint), then health and ports present and empty.
    const std::string bytes = test::Hex(std::string(encoder->GetBuffer().view()));
    // Eight characters are three bytes in hexadecimal with two spaces, and eleven are four bytes
    // with three. Only the two ends are compared, as the time stamp between them varies. The tag
    // 1A is field 3 with a length (3 * 8 + 2 = 26) and 22 is field 4 (4 * 8 + 2 = 34), each
    // followed by length 0.
    EXPECT_EQ(bytes.substr(0, 8), "08 01 10") << bytes;
    EXPECT_EQ(bytes.substr(bytes.size() - 11), "1A 00 22 00") << bytes;
}

TEST(SnapshotSave, BatteryComesOnlyFromTheMonitorsCurrentTable) {
    TestHub hub;
    // The records are moved to the removed ones, so the phone's values still exist but not in the
    // current table. A moved-from container is in an unspecified state, which is why it is cleared
    // afterwards.
    hub.m_batteries->m_removed = std::move(hub.m_batteries->m_records);
    hub.m_batteries->m_records.clear();
    auto encoder = MakeEncoder(hub.m_device);
    encoder->Save(SaveType::Full);
    const pbs::Device message = Parse(*encoder);
    ASSERT_EQ(message.m_slots().m_slots_size(), 2);
    EXPECT_EQ(message.m_slots().m_slots(0).m_connecteddevice().m_serial(), "00008030-ABC");
    EXPECT_FALSE(message.m_slots().m_slots(0).has_m_battery());
}

TEST(SnapshotSave, CountBeyondInt32EndsTheSave) {
    TestHub hub;
    // 1 << 31 is 2147483648, one more than an int32 can hold. A plain cast would give a negative
    // port count; the checked narrowing throws instead. The shift is done in size_t because it
    // would not fit an int.
    hub.Lock(hub.Data().m_bd)->m_portCount = std::size_t{1} << 31;
    auto encoder = MakeEncoder(hub.m_device);
    EXPECT_THROW(encoder->Save(SaveType::Full), gsl::narrowing_error);
    // The block lock was released on the way out.
    auto& board = hub.Data().m_bd;
    // The attempt is made on another thread, because a try on the thread that ran the save would
    // not be a valid test of a lock still held by it. defer_lock keeps the constructor from
    // blocking.
    const bool free = std::async(std::launch::async, [&board] {
                          api::IDataAccessorInstance<api::data::bd> view(board, std::defer_lock);
                          return view.try_lock();
                      }).get();
    EXPECT_TRUE(free);
}

// One text that is not UTF-8 would make the runtime refuse the whole snapshot, and the
// recorder and the saved-hub restore would lose the hub.
TEST(SnapshotSave, EveryTextIsWrittenAsUtf8) {
    auto& sink = test::CapturingAppender::Instance();
    TestHub hub;
    // Windows-1252 e-acute, a lone 0xFF, a cut-off UTF-8 sequence, and text that is UTF-8.
    hub.Lock(hub.Data().m_id)->m_model = "Q\xE9";
    hub.Lock(hub.Data().m_system)->m_localName = "bench \xFF";
    auto port = hub.MakePort(2, 'S', 0);
    port->m_originalFlags = "S\xFF";
    hub.SetPort(port);
    auto phone = hub.m_usb->m_nodes.at(test::Port1USB3);
    phone->m_manufacturer = "Caf\xE9";
    phone->m_description = "iPhone \xE2\x80\x93 X";
    // Ends in the first byte of a two-byte UTF-8 sequence. The serial number has to be set before
    // the battery is added further down, where it serves as the key.
    phone->m_serialNumber = "00008030-\xC3";
    api::BatteryValues battery = hub.m_batteries->m_records.at("00008030-ABC")->Values();
    battery.m_phoneSerialNumber = "F17\x80";
    battery.m_phoneIdentity = "\xF0\x9F\x98";
    // Batteries are found by the phone's raw serial number, not by the corrected text that is
    // written. Filed only under the old one, this battery would not be found for port 1.
    hub.m_batteries.Add(phone->m_serialNumber, battery);

    auto encoder = MakeEncoder(hub.m_device);
    sink.Clear();
    encoder->Save(SaveType::Full);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(sink.Matching("protobuf log> ").empty()) << sink.Matching("protobuf log> ").front().message;
    const pbs::Device message = Parse(*encoder);
    // Converted from Windows-1252 and marked, as the records keep hub text.
    EXPECT_EQ(message.m_hardwareinfo().m_model(), "<corrupted value 'Q\xC3\xA9'>");
    EXPECT_EQ(message.m_hardwareinfo().m_serialnumber(), "QH12345");
    // Byte FF is U+00FF in Windows-1252, which UTF-8 writes as C3 BF. The whole text is put in the
    // marker, including the part that was plain ASCII.
    EXPECT_EQ(message.m_systemparameters().m_localname(), "<corrupted value 'bench \xC3\xBF'>");
    ASSERT_EQ(message.m_slots().m_slots_size(), 2);
    const pbs::SlotState& port1 = message.m_slots().m_slots(0);
    EXPECT_EQ(port1.m_connecteddevice().m_manufacturer(), "<corrupted value 'Caf\xC3\xA9'>");
    // Text that is already valid UTF-8 passes unchanged. Converting it as Windows-1252 would turn
    // the three bytes of the dash into three characters.
    EXPECT_EQ(port1.m_connecteddevice().m_description(), "iPhone \xE2\x80\x93 X");
    EXPECT_EQ(port1.m_connecteddevice().m_serial(), "<corrupted value '00008030-\xC3\x83'>");
    EXPECT_EQ(port1.m_battery().m_internalserialnumber(), "<corrupted value 'F17\xE2\x82\xAC'>");
    // The conversion goes byte by byte: F0, 9F and 98 become U+00F0, U+0178 and U+02DC, two UTF-8
    // bytes each, so three bytes grow to six.
    EXPECT_EQ(port1.m_battery().m_identity(), "<corrupted value '\xC3\xB0\xC5\xB8\xCB\x9C'>");
    EXPECT_EQ(message.m_slots().m_slots(1).m_originalflags(), "<corrupted value 'S\xC3\xBF'>");

    // The hub survives in its saved file.
    test::FakeHub restored;
    auto reader = MakeEncoder(restored);
    // The bytes are put straight into the second encoder's buffer, where Restore reads them, in
    // place of loading a file.
    reader->GetBuffer().Assign(encoder->GetBuffer().view());
    EXPECT_TRUE(reader->Restore());
    EXPECT_EQ(api::IDataAccessorInstance<api::data::id>(restored.Data().m_id)->m_serialNumber, "QH12345");
}

TEST(SnapshotSave, RuntimeComplaintsReachTheServiceLog) {
    auto& sink = test::CapturingAppender::Instance();
    TestHub hub;
    auto encoder = MakeEncoder(hub.m_device);  // installs the hook
    sink.Clear();
    pbs::SlotState port;
    // The field is set directly on a message, past the encoder that would have converted the text,
    // so the runtime meets the bad byte itself.
    port.set_m_originalflags("S\xFF");
    // The runtime complains but still returns the bytes, so the log is the only sign of trouble on
    // the writing side.
    EXPECT_FALSE(port.SerializeAsString().empty());
    const auto lines = sink.Matching("protobuf log> ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, lib::logger::level::Error);
    EXPECT_NE(lines[0].message.find("qdrm.pbs.SlotState.m_originalFlags"), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("UTF-8"), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].line.find("wire_format_lite.cc"), std::string::npos) << lines[0].line;

    namespace level = lib::logger::level;
    // The numbers are the runtime's own levels, 0 for information up to 3 for fatal. Fatal shares
    // our Error, and a number outside that range, such as 4 or -1, falls to Debug.
    const std::vector<std::pair<int, lib::logger::LogType>> levels{
        {0, level::Info}, {1, level::Warn}, {2, level::Error}, {3, level::Error}, {4, level::Debug}, {-1, level::Debug}};
    for (const auto& [runtime, ours] : levels) EXPECT_EQ(api::PBLogToQdrmLogLevel(runtime), ours) << runtime;
}

// The poller changes ports, health and board data without pause while this thread saves. The
// values do not matter here, only that each buffer written is a message that parses.
TEST(SnapshotSave, SavesWhileTheHubIsPolled) {
    TestHub hub;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        for (std::int32_t poll = 0; !stop.load(); ++poll) {
            // Poll 0 sets port 1, poll 1 sets port 2, and so on in turn, so both records keep
            // being replaced during a save.
            hub.SetPort(hub.MakePort(1 + poll % 2, 'C', poll));
            hub.Lock(hub.Data().m_health)->m_5vOne.m_current = static_cast<float>(poll % 7);
            hub.Lock(hub.Data().m_bd)->m_powerDeliveryVersion = poll % 3;
        }
    });
    auto encoder = MakeEncoder(hub.m_device);
    for (int i = 0; i < 300; ++i) {
        // One full save is followed by two deltas, so deltas are compared with a full save as well
        // as with another delta.
        encoder->Save(i % 3 == 0 ? SaveType::Full : SaveType::Delta);
        // A delta is empty if no change fell between two saves, which depends on timing and is no
        // failure.
        if (encoder->GetBuffer().empty()) continue;
        pbs::Device message;
        ASSERT_TRUE(message.ParseFromArray(encoder->GetBuffer().data(), static_cast<int>(encoder->GetBuffer().size())));
    }
    // The flag is set before the join, as the poller's loop ends on nothing else and the join
    // would wait forever.
    stop = true;
    poller.join();
}

}  // namespace
