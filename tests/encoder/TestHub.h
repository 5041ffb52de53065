/*
 * Assembles a hub in three parts that refer to each other: the device's data blocks, a USB tree
 * and a set of battery records. The constructor fills all of them, writing each block through an
 * accessor from Lock that ends with its scope before the next one is made. Port 1 leads to the
 * phone through the location Port1USB3, and the phone leads to its battery through its USB serial
 * number, so either value has to be changed in both places. Tests then alter single fields through
 * Lock, or file a new port record with MakePort and SetPort.
 */
#pragma once
// A hub whose every encoded block is filled, with a phone and its battery record
// on port 1 and nothing on port 2, and helpers to change it as a poll would.
#include <chrono>
#include <cstdint>
#include <memory>

#include "FakeBatteryRecords.h"
#include "FakeDevice.h"
#include "FakeUSBTree.h"
#include "qdrmapi/data/MonotonicClock.h"

namespace qdrm::test {

// Used both for port 1's node on the board and for the phone in the USB tree, which is what puts
// the phone on that port. It is the hub's own second location, 0x14200000, with a 1 in the next
// hex digit.
inline constexpr api::LocationID Port1USB3 = 0x14210000;

class TestHub {
public:
    using Record = api::data::SlotConnectionState;

    // The device, the USB tree and the battery records are members, so they are already
    // constructed when Fill runs in the constructor's body.
    TestHub() { Fill(); }

    api::data::DeviceData& Data() { return m_device.Data(); }

    // The accessor is returned by value, so its lifetime is up to the caller: in
    // Lock(Data().m_id)->m_model = "x" it lasts for that one statement, while a named variable
    // keeps it to the end of its scope.
    template <typename T>
    api::IDataAccessorInstance<T> Lock(api::IDataInterfaceAccessor<T>& block) {
        return api::IDataAccessorInstance<T>(block);
    }

    // A record of this hub's port as the port-state parser makes it.
    std::shared_ptr<Record> MakePort(std::int32_t port, char mode, std::int32_t milliAmps) {
        auto record = std::make_shared<Record>();
        // The owner is this TestHub's device, so a record should be made by the same hub it is
        // later set on.
        record->m_owner = m_device.get();
        record->m_port = port;
        record->m_mode = mode;
        record->m_milliAmps = milliAmps;
        return record;
    }
    // The record's own port number picks the slot: port 1 goes to slot 1, not slot 0. A negative
    // port would turn into a huge index in the cast, and the slots must have been set up by
    // InitialiseSlots, as Fill does.
    void SetPort(const std::shared_ptr<Record>& record) {
        Lock(Data().m_state)->SetSlotState(static_cast<std::size_t>(record->m_port), record);
    }

    FakeHub m_device;
    ScopedUSBTree m_usb;
    ScopedBatteryRecords m_batteries;

private:
    void Fill() {
        using namespace api::data;
        {
            auto id = Lock(Data().m_id);
            id->m_manufacturer = "Quendarium";
            id->m_operatingMode = 'm';
            id->m_model = "Q16";
            // Larger than INT32_MAX, so passing it through a signed 32-bit field would change its
            // sign.
            id->m_boardID = 0x80000002u;
            id->m_firmwareRevision = "2.1.7";
            id->m_bootloaderRevision = "1.0.3";
            id->m_serialNumber = "QH12345";
            id->m_group = "lab";
            id->m_formFactor = "rack";
            id->m_pv = "7";
            id->m_valid = true;
        }
        {
            auto limits = Lock(Data().m_limits);
            limits->m_5v = {4.5f, 5.5f};
            limits->m_12v = {11.0f, 13.0f};
            limits->m_temperature = {0.5f, 60.0f};
            limits->m_valid = true;
        }
        {
            auto system = Lock(Data().m_system);
            system->m_fullName = "Quendarium Q16 Hub";
            system->m_name = "Q16";
            system->m_localName = "bench 4";
            system->m_firmware = "2.1.7";
            system->m_compiled = "Mar  1 2024";
            system->m_panelID = 3;
            system->m_group = 'B';
            system->m_lcdSupported = true;
            system->m_hasProxyBoard = true;
            system->m_valid = true;
        }
        {
            auto board = Lock(Data().m_bd);
            using Type = bd::NodeType;
            // The hub node gets its ports first, because push_back stores a copy of it; a port
            // added to this variable afterwards would not reach the board.
            bd::Node hub{Type::Hub, 1, -1, -1, 0x14100000, 0x14200000, {}};
            hub.m_ports.push_back({Type::Port, 1, 1, -1, 0x14110000, Port1USB3, {}});
            hub.m_ports.push_back({Type::Port, 2, 2, -1, 0x14120000, 0x14220000, {}});
            hub.m_ports.push_back({Type::ControlPort, -1, 4, -1, 0x14140000, api::InvalidLocationID, {}});
            board->m_nodes.push_back(hub);
            board->m_nodes.push_back({Type::Root, 0, -1, 0, 0x14000000, api::InvalidLocationID, {}});
            // Counts ports 1 and 2 but not the control port.
            board->m_portCount = 2;
            // The hub, its three ports and the root node: 1 + 3 + 1 = 5. Adding a node above means
            // changing this number too.
            board->m_nodeCount = 5;
            board->m_powerDeliveryVersion = 3;
            board->m_isUSB3 = true;
            board->m_hasRootNode = true;
            board->m_sync = true;
            board->m_temperatureMonitoring = true;
            board->m_ledPanelPresent = true;
            board->m_valid = true;
        }
        {
            auto health = Lock(Data().m_health);
            // Half a second to spare: the save truncates to 90 whole seconds.
            health->m_upSince = MonotonicNanoseconds() - 90'500'000'000;
            // These readings are sums of powers of two, such as 5.125 = 5 + 1/8, so a float holds
            // them exactly and a comparison does not depend on rounding.
            health->m_5vOne = {5.125f, 4.75f, 5.25f, 1};
            health->m_12v = {12.25f, 11.5f, 12.5f, 3};
            health->m_temperature = {31.5f, -10.5f, 45.0f, 2};
            health->m_pulseWidthModulation = 0.75f;
            health->m_rebooted = true;
            // The hub gave every reading but a second 5 V rail.
            namespace field = api::data::health_field;
            // The four parts of one reading, which field::Of places at the bits of the rail or
            // sensor it is given. The pulse width, the reboot flag and the up time have a single
            // bit each and are added directly. A reading filled in above without its bit in
            // m_given is not marked as given.
            constexpr std::uint32_t whole = field::Now | field::Min | field::Max | field::Flags;
            health->m_given = field::Of(field::kFiveVolt, whole) | field::Of(field::kInput, whole) |
                              field::Of(field::kTemperature, whole) | field::kPulseWidthModulation |
                              field::kRebootedFlag | field::kUpTime;
            health->m_valid = true;
        }
        {
            // The slots have to exist before SetPort files a record in them, and this scope ends
            // first because SetPort makes its own accessor for the same block.
            auto ports = Lock(Data().m_state);
            ports->InitialiseSlots(2);
            ports->m_valid = true;
        }
        auto port1 = MakePort(1, 'C', 480);
        port1->m_voltage10mv = 512;
        // The letters agree with the separate fields: 'C' is the mode, 'A' the connection and 'R'
        // the state. Port 2's "SD" matches its 'S' and 'D' in the same way, so change text and
        // fields together.
        port1->m_originalFlags = "CA R";
        port1->m_connection = 'A';
        port1->m_state = 'R';
        port1->m_profileId = 7;
        port1->m_timeCharging = 3600;
        port1->m_timeCharged = 60;
        port1->m_energyUsedWattHours = 1.5f;
        port1->m_quickChargeState = '+';
        port1->m_voltagePresent = true;
        port1->m_pdContract = true;
        port1->m_setPortMode = SetPortMode::Charge;
        port1->m_sanitisedMode = SanitisedPortMode::Charge;
        // Filed only once every field is set, so the state block receives a finished record.
        SetPort(port1);
        auto port2 = MakePort(2, 'S', 0);
        port2->m_originalFlags = "SD";
        port2->m_connection = 'D';
        port2->m_quickChargeState = 'q';
        SetPort(port2);

        auto phone = m_usb->Add(Port1USB3, 0x05AC);
        phone->m_vidPid.m_productID = 0x12A8;
        // Binary-coded decimal as in a USB descriptor: 0x0210 is version 2.10.
        phone->m_usbVersion = {0x0210};
        phone->m_manufacturer = "Apple Inc.";
        phone->m_description = "iPhone";
        phone->m_serialNumber = "00008030-ABC";
        api::BatteryValues battery;
        battery.m_dataSource = api::BatteryDataSource::IMobileDevice;
        battery.m_currentLevel = 87;
        battery.m_chargingStatus = api::ChargingStatus::Charging;
        battery.m_health = api::BatteryHealth::Good;
        battery.m_temperature = 29.5f;
        battery.m_capacity = 2815;
        battery.m_capacityNew = 3110;
        battery.m_trustLevel = api::TrustLevel::Paired;
        battery.m_phoneSerialNumber = "F17X";
        // Filed under the serial number the phone has in the USB tree. The battery's own
        // m_phoneSerialNumber is a different text, so mixing up the two would show.
        m_batteries.Add("00008030-ABC", battery);
    }
};

}  // namespace qdrm::test
