// The hub snapshot's wire form is shared with the recorder and with files on disk,
// so it is checked against protoc's reading of the schema and against fixed bytes.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DataStorage_protobuf.pb.h"
#include "Protoc.h"
#include "WireHelpers.h"

namespace pbs = qdrm::pbs;
using qdrm::test::Bytes;
using qdrm::test::Hex;
using qdrm::test::LogCapture;

namespace {

// Relative to the import folder that RunProtoc passes as --proto_path.
const char* const kSchema = "DataStorage_protobuf.proto";

// Every field of every message set, with values that show the field's type on the
// wire: negative int32s, int64s and uint32s beyond 32 signed bits, undeclared enum values.
pbs::Device FilledDevice() {
    // Three tests compare this message with the two texts below, so a value changed here must be
    // changed in both. The floats are exact in binary, such as 5.125, so they print without
    // rounding.
    pbs::Device d;
    d.set_m_keyframe(true);
    d.set_m_timestamp(1234567890123);

    auto* health = d.mutable_m_health();
    // 5000000000 does not fit in 32 bits, so a narrower field would show a different number.
    health->set_m_systemuptime(5000000000);
    // Asking for the mutable range creates that sub-message, so each rail is written with its
    // current, its range and its flags. The three calls below use a different flag value each: 1,
    // 2 and 3 on the wire.
    auto rail = [](pbs::VoltageRail* r, float current, float min, float max, pbs::VoltageFlags flags) {
        r->set_m_current(current);
        r->mutable_m_range()->set_m_min(min);
        r->mutable_m_range()->set_m_max(max);
        r->set_m_flags(flags);
    };
    rail(health->mutable_m_5vone(), 5.125f, 4.75f, 5.25f, pbs::VoltageFlags_UnderVoltage);
    rail(health->mutable_m_5vtwo(), 5.0f, 4.5f, 5.5f, pbs::VoltageFlags_OverVoltage);
    rail(health->mutable_m_12v(), 12.25f, 11.5f, 12.5f, pbs::VoltageFlags_UnderAndOverVoltage);
    auto* temperature = health->mutable_m_temperature();
    temperature->set_m_current(31.5f);
    // A negative minimum sets the sign bit: -10.5 appears as 0xc1280000 in the raw text.
    temperature->mutable_m_range()->set_m_min(-10.5f);
    temperature->mutable_m_range()->set_m_max(45.0f);
    temperature->set_m_flags(pbs::TemperatureFlags_OverTemperature);
    health->set_m_pulsewidthmodulation(0.75f);
    health->set_m_rebooted(true);

    // The outer m_slots is a single message; the repeated ports are a field of the same name
    // inside it, next to m_expectedSlots.
    auto* slots = d.mutable_m_slots();
    auto* port = slots->add_m_slots();
    port->set_m_id(1);
    port->set_m_voltage10mv(512);
    port->set_m_milliamps(-3);
    port->set_m_mode(pbs::PortMode_Charging);
    port->set_m_connection(pbs::PortConnection_Attached);
    port->set_m_state(pbs::PortState_LowerR);
    port->set_m_profileid(7);
    port->set_m_timecharging(3600);
    port->set_m_timecharged(7200000000);
    port->set_m_energyusedwatthours(1.5f);
    auto* usb = port->mutable_m_connecteddevice();
    // protoc prints these in decimal: 0x05AC is 1452, 0x12A8 is 4776 and the USB version 0x0210 is
    // 528.
    usb->set_m_vid(0x05AC);
    usb->set_m_pid(0x12A8);
    usb->set_m_manufacturer("Apple Inc.");
    usb->set_m_description("iPhone");
    usb->set_m_serial("00008030-ABC");
    usb->set_m_usbversion(0x0210);
    port->set_m_originalflags("CA r");
    port->set_m_quickchargestate(pbs::QuickChargeState_Plus);
    port->set_m_voltagepresent(true);
    port->set_m_pdcontract(true);
    auto* battery = port->mutable_m_battery();
    battery->set_m_datasource(pbs::BatteryDataSource_IMobileDevice);
    battery->set_m_level(87);
    battery->set_m_capacity(2815);
    battery->set_m_designcapacity(3110);
    battery->set_m_temperature(29.5f);
    battery->set_m_chargingstatus(pbs::BatteryChargingStatus_Charging);
    battery->set_m_health(pbs::BatteryHealth_Good);
    battery->set_m_internalserialnumber("F17X");
    // A hex escape takes in every hex digit that follows. It ends here because 'l' and 'p' are not
    // hex digits; a letter from a to f in their place would become part of the escape. protoc
    // prints these bytes in octal, so C3 A9 becomes \303\251.
    battery->set_m_identity("T\xC3\xA9l\xC3\xA9phone \xE2\x98\x8E");  // "Téléphone ☎"
    battery->set_m_trustlevel(pbs::TrustLevel_Paired);
    battery->set_m_datatype(pbs::BatteryDataType_Apple);
    // The second port leaves most fields unset, and those must be missing from the output: the raw
    // text shows just fields 1, 4, 5 and 14 for it.
    auto* port2 = slots->add_m_slots();
    port2->set_m_id(2);
    port2->set_m_mode(pbs::PortMode_Sync);
    port2->set_m_connection(pbs::PortConnection_Detached);
    port2->set_m_quickchargestate(pbs::QuickChargeState_LowerQ);
    slots->set_m_expectedslots(2);

    auto* info = d.mutable_m_hardwareinfo();
    info->set_m_manufacturer("Quendarium");
    info->set_m_operatingmode(pbs::OperatingMode_Main);
    info->set_m_model("Q16");
    info->set_m_boardid(42);
    info->set_m_firmwarerevision("2.1.7");
    info->set_m_bootloaderrevision("1.0.3");
    info->set_m_serialnumber("QH12345");
    info->set_m_group("lab");
    info->set_m_formfactor("rack");

    auto* system = d.mutable_m_systemparameters();
    system->set_m_fullname("Quendarium Q16 Hub");
    system->set_m_name("Q16");
    system->set_m_firmware("2.1.7");
    system->set_m_compiled("Mar  1 2024");
    // Above 2^31 but below 2^32: a signed 32-bit field could not hold this value.
    system->set_m_group(4000000000u);
    system->set_m_panelid(3);
    system->set_m_lcdsupported(true);
    system->set_m_localname("bench 4");

    auto* capability = d.mutable_m_hardwarecapability();
    capability->set_m_isusb3(true);
    capability->set_m_portcount(16);
    capability->set_m_sync(true);
    capability->set_m_temperaturemonitoring(true);
    capability->set_m_externalpsu(true);
    capability->set_m_nodecount(3);
    capability->set_m_powerdeliveryversion(3);
    // A node's ports are themselves nodes, so the tree can nest to different depths; here one hub
    // holds two ports, which matches the node count of 3.
    auto* hub = capability->add_m_nodes();
    hub->set_m_type(pbs::NodeType_Hub);
    hub->set_m_id(1);
    // Negative again, so the raw text shows 2^64 - 1 for it, as for any int32 of -1.
    hub->set_m_usbportid(-1);
    hub->set_m_locationid2(0x14100000u);
    // With the top bit set, this shows as 4094689280 and not as a negative number.
    hub->set_m_locationid3(0xF4100000u);
    auto* child = hub->add_m_ports();
    child->set_m_type(pbs::NodeType_Port);
    child->set_m_id(2);
    child->set_m_usbportid(1);
    child->set_m_locationid2(0x14110000u);
    // The variable now points to the second port; the first is finished and is not touched again.
    child = hub->add_m_ports();
    // The cast gets an undeclared number into the field. With no name to print, protoc shows it as
    // 11 even when it has the schema.
    child->set_m_type(static_cast<pbs::NodeType>(11));  // "DMC Port", not declared
    child->set_m_id(3);
    child->set_m_usbportid(2);
    child->set_m_locationid3(0xF4120000u);
    capability->set_m_ledpanelpresent(true);
    capability->set_m_lcdpanelpresent(true);

    auto* limits = d.mutable_m_systemlimits();
    limits->mutable_m_5v()->set_m_min(4.5f);
    limits->mutable_m_5v()->set_m_max(5.5f);
    limits->mutable_m_12v()->set_m_min(11.0f);
    limits->mutable_m_12v()->set_m_max(13.0f);
    limits->mutable_m_temperature()->set_m_min(0.5f);
    limits->mutable_m_temperature()->set_m_max(60.0f);

    d.mutable_m_security()->set_m_armed(true);
    return d;
}

// The filled Device as protoc prints it with the schema: names and enumeration names.
const char* const kFilledDeviceText = R"(m_keyFrame: true
m_timeStamp: 1234567890123
m_health {
  m_systemUpTime: 5000000000
  m_5vOne {
    m_current: 5.125
    m_range {
      m_min: 4.75
      m_max: 5.25
    }
    m_flags: VoltageFlags_UnderVoltage
  }
  m_5vTwo {
    m_current: 5
    m_range {
      m_min: 4.5
      m_max: 5.5
    }
    m_flags: VoltageFlags_OverVoltage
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
  m_slots {
    m_id: 1
    m_voltage10mv: 512
    m_milliAmps: -3
    m_mode: PortMode_Charging
    m_connection: PortConnection_Attached
    m_state: PortState_LowerR
    m_profileId: 7
    m_timeCharging: 3600
    m_timeCharged: 7200000000
    m_energyUsedWattHours: 1.5
    m_connectedDevice {
      m_vid: 1452
      m_pid: 4776
      m_manufacturer: "Apple Inc."
      m_description: "iPhone"
      m_serial: "00008030-ABC"
      m_usbversion: 528
    }
    m_originalFlags: "CA r"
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
      m_identity: "T\303\251l\303\251phone \342\230\216"
      m_trustLevel: TrustLevel_Paired
      m_datatype: BatteryDataType_Apple
    }
  }
  m_slots {
    m_id: 2
    m_mode: PortMode_Sync
    m_connection: PortConnection_Detached
    m_quickChargeState: QuickChargeState_LowerQ
  }
  m_expectedSlots: 2
}
m_hardwareInfo {
  m_manufacturer: "Quendarium"
  m_operatingMode: OperatingMode_Main
  m_model: "Q16"
  m_boardID: 42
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
  m_group: 4000000000
  m_panelID: 3
  m_lcdSupported: true
  m_localName: "bench 4"
}
m_hardwareCapability {
  m_isUSB3: true
  m_portCount: 16
  m_sync: true
  m_temperatureMonitoring: true
  m_externalPSU: true
  m_nodeCount: 3
  m_powerDeliveryVersion: 3
  m_nodes {
    m_type: NodeType_Hub
    m_id: 1
    m_usbPortID: -1
    m_locationID2: 336592896
    m_locationID3: 4094689280
    m_ports {
      m_type: NodeType_Port
      m_id: 2
      m_usbPortID: 1
      m_locationID2: 336658432
    }
    m_ports {
      m_type: 11
      m_id: 3
      m_usbPortID: 2
      m_locationID3: 4094820352
    }
  }
  m_ledPanelPresent: true
  m_lcdPanelPresent: true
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
m_security {
  m_armed: true
}
)";

// The same bytes without the schema: field numbers, and the wire form of each type
// (int32 -3 as a sign-extended varint, uint32 above 2^31 as is, floats as 32 bits).
const char* const kFilledDeviceRaw = R"(1: 1
2: 1234567890123
3 {
  1: 5000000000
  2 {
    1: 0x40a40000
    2 {
      1: 0x40980000
      2: 0x40a80000
    }
    3: 1
  }
  3 {
    1: 0x40a00000
    2 {
      1: 0x40900000
      2: 0x40b00000
    }
    3: 2
  }
  4 {
    1: 0x41440000
    2 {
      1: 0x41380000
      2: 0x41480000
    }
    3: 3
  }
  5 {
    1: 0x41fc0000
    2 {
      1: 0xc1280000
      2: 0x42340000
    }
    3: 2
  }
  6: 0x3f400000
  7: 1
}
4 {
  1 {
    1: 1
    2: 512
    3: 18446744073709551613
    4: 67
    5: 65
    6: 114
    7: 7
    8: 3600
    9: 7200000000
    10: 0x3fc00000
    12 {
      1: 1452
      2: 4776
      3: "Apple Inc."
      4: "iPhone"
      5: "00008030-ABC"
      6: 528
    }
    13: "CA r"
    14: 43
    15: 1
    16: 1
    17 {
      1: 2
      2: 87
      3: 2815
      4: 3110
      5: 0x41ec0000
      6: 2
      7: 2
      8: "F17X"
      9: "T\303\251l\303\251phone \342\230\216"
      10: 3
      11: 2
    }
  }
  1 {
    1: 2
    4: 83
    5: 68
    14: 113
  }
  2: 2
}
5 {
  1: "Quendarium"
  2: 109
  3: "Q16"
  4: 42
  5: "2.1.7"
  6: "1.0.3"
  7: "QH12345"
  8: "lab"
  9: "rack"
}
6 {
  1: "Quendarium Q16 Hub"
  2: "Q16"
  3: "2.1.7"
  4: "Mar  1 2024"
  5: 4000000000
  6: 3
  7: 1
  8: "bench 4"
}
7 {
  1: 1
  2: 16
  3: 1
  4: 1
  5: 1
  6: 3
  7: 3
  8 {
    1: 3
    2: 1
    3: 18446744073709551615
    4: 336592896
    5: 4094689280
    6 {
      1: 7
      2: 2
      3: 1
      4: 336658432
    }
    6 {
      1: 11
      2: 3
      3: 2
      5: 4094820352
    }
  }
  9: 1
  10: 1
}
8 {
  1 {
    1: 0x40900000
    2: 0x40b00000
  }
  2 {
    1: 0x41300000
    2: 0x41500000
  }
  3 {
    1: 0x3f000000
    2: 0x42700000
  }
}
9 {
  1: 1
}
)";

// EXPECT is used because ASSERT cannot leave a function that returns a value. After a failed parse
// the caller still gets a Device, and its own checks go on with whatever was read.
pbs::Device Parsed(const std::string& bytes) {
    pbs::Device d;
    EXPECT_TRUE(d.ParseFromString(bytes)) << Hex(bytes);
    return d;
}

}  // namespace

TEST(SnapshotSchema, FilledDeviceDecodesWithProtoc) {
    // protoc looks the type up by its full name, package included, and prints the fields in the
    // order of the text above.
    const auto result = qdrm::test::ProtocDecode("qdrm.pbs.Device", kSchema, FilledDevice().SerializeAsString());
    // Stops here if protoc failed, so its own error text is shown and not a long difference
    // against empty output.
    ASSERT_EQ(result.m_exitCode, 0) << result.m_err;
    EXPECT_EQ(result.m_out, kFilledDeviceText);
}

TEST(SnapshotSchema, FilledDeviceHasTheFieldNumbersAndWireForms) {
    // The C++ classes and protoc's decoder both follow the schema, so a renumbered field could
    // pass the test above. Raw decoding has no schema, so the expected text fixes the numbers and
    // wire types themselves.
    const auto result = qdrm::test::ProtocDecodeRaw(FilledDevice().SerializeAsString());
    ASSERT_EQ(result.m_exitCode, 0) << result.m_err;
    EXPECT_EQ(result.m_out, kFilledDeviceRaw);
}

TEST(SnapshotSchema, ProtocEncodedDeviceParsesIntoTheSameValues) {
    // The other direction: protoc builds the bytes from the text form and our generated classes
    // read them.
    const auto result = qdrm::test::ProtocEncode("qdrm.pbs.Device", kSchema, kFilledDeviceText);
    ASSERT_EQ(result.m_exitCode, 0) << result.m_err;
    // Both sides write known fields in the order of their numbers, so even the bytes agree. Hex
    // keeps a failure readable.
    EXPECT_EQ(Hex(result.m_out), Hex(FilledDevice().SerializeAsString()));

    // Parses protoc's bytes, not our own, so that an error made alike in our writing and reading
    // cannot cancel out.
    const pbs::Device d = Parsed(result.m_out);
    EXPECT_TRUE(d.m_keyframe());
    EXPECT_EQ(d.m_timestamp(), 1234567890123);
    EXPECT_EQ(d.m_health().m_systemuptime(), 5000000000);
    EXPECT_FLOAT_EQ(d.m_health().m_temperature().m_range().m_min(), -10.5f);
    ASSERT_EQ(d.m_slots().m_slots_size(), 2);
    const auto& port = d.m_slots().m_slots(0);
    EXPECT_EQ(port.m_milliamps(), -3);
    // The enum value is the letter's code, so it compares directly with a character: 'C' is 67, as
    // in the raw text.
    EXPECT_EQ(port.m_mode(), 'C');
    EXPECT_EQ(port.m_state(), 'r');
    EXPECT_EQ(port.m_timecharged(), 7200000000);
    EXPECT_EQ(port.m_connecteddevice().m_serial(), "00008030-ABC");
    EXPECT_EQ(port.m_battery().m_identity(), "T\xC3\xA9l\xC3\xA9phone \xE2\x98\x8E");
    EXPECT_EQ(d.m_slots().m_slots(1).m_quickchargestate(), 'q');
    EXPECT_EQ(d.m_hardwareinfo().m_operatingmode(), 'm');
    EXPECT_EQ(d.m_systemparameters().m_group(), 4000000000u);
    const auto& hub = d.m_hardwarecapability().m_nodes(0);
    EXPECT_EQ(hub.m_usbportid(), -1);
    EXPECT_EQ(hub.m_locationid3(), 0xF4100000u);
    ASSERT_EQ(hub.m_ports_size(), 2);
    // The undeclared type survives the way through protoc's encoder and our parser.
    EXPECT_EQ(hub.m_ports(1).m_type(), 11);
    EXPECT_TRUE(d.m_security().m_armed());
}

TEST(SnapshotSchema, WritesTheExactBytes) {
    // Each case builds its message when called; m_hex is the whole expected output in the form
    // that Hex writes, upper-case pairs with a space between them.
    struct Case {
        const char* m_what;
        std::function<std::string()> m_write;
        const char* m_hex;
    };
    // A field starts with a tag, its number times 8 plus its wire type: 0 for a varint, 2 for
    // length-delimited data, 5 for 32 bits. The key frame, field 1 as a varint, therefore gives 08
    // and then 01 for true.
    const std::vector<Case> cases{
        {"Device with nothing set", [] { return pbs::Device().SerializeAsString(); }, ""},
        {"Device key frame",
         [] {
             pbs::Device d;
             d.set_m_keyframe(true);
             return d.SerializeAsString();
         },
         "08 01"},
        {"Device with an empty health block",
         [] {
             pbs::Device d;
             // Asking for the mutable sub-message is enough to make it present. Field 3,
             // length-delimited, is 3 * 8 + 2 = 26, or 1A, and the length 0 follows.
             d.mutable_m_health();
             return d.SerializeAsString();
         },
         "1A 00"},
        {"port mode C, attached",
         [] {
             pbs::SlotState s;
             // Fields 4 and 5 are varints with tags 20 and 28; the values 43 and 41 are the
             // characters 'C' and 'A'.
             s.set_m_mode(pbs::PortMode_Charging);
             s.set_m_connection(pbs::PortConnection_Attached);
             return s.SerializeAsString();
         },
         "20 43 28 41"},
        {"port with a PD contract",
         [] {
             pbs::SlotState s;
             // From field 16 on, a tag no longer fits in seven bits: 16 * 8 = 128 is written as
             // the two bytes 80 01.
             s.set_m_pdcontract(true);
             return s.SerializeAsString();
         },
         "80 01 01"},
        {"port with an empty battery",
         [] {
             pbs::SlotState s;
             // Field 17, length-delimited, is 17 * 8 + 2 = 138, which becomes 8A 01; the final 00
             // is the length.
             s.mutable_m_battery();
             return s.SerializeAsString();
         },
         "8A 01 00"},
        {"port current -1 mA",
         [] {
             pbs::SlotState s;
             // A negative int32 is widened to 64 bits first, so even -1 takes ten bytes after the
             // tag: nine FF and a final 01.
             s.set_m_milliamps(-1);
             return s.SerializeAsString();
         },
         "18 FF FF FF FF FF FF FF FF FF 01"},
        {"minimum 1.0",
         [] {
             pbs::MinMaxFloat m;
             // Tag 0D is field 1 with wire type 5. The float 0x3F800000 follows with its lowest
             // byte first.
             m.set_m_min(1.0f);
             return m.SerializeAsString();
         },
         "0D 00 00 80 3F"},
        {"minimum NaN",
         [] {
             pbs::MinMaxFloat m;
             // NaN must be written like a normal value, with its bits 0x7FC00000 unchanged.
             m.set_m_min(std::numeric_limits<float>::quiet_NaN());
             return m.SerializeAsString();
         },
         "0D 00 00 C0 7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(c.m_write()), c.m_hex) << c.m_what;
}

TEST(SnapshotSchema, AbsentAndEmptySubMessagesReadBackDistinct) {
    // No bytes at all is a valid message, so the parse succeeds and each field reads as its
    // default.
    const pbs::Device none = Parsed("");
    EXPECT_FALSE(none.has_m_health());
    EXPECT_FALSE(none.m_keyframe());

    // The same two bytes that the writer test expects for an empty health block.
    const pbs::Device empty = Parsed(Bytes({0x1A, 0x00}));
    EXPECT_TRUE(empty.has_m_health());
    // Reading an unset field gives its default, so a value of 0 does not tell whether it was sent.
    // For sub-messages the has_ call does tell, and here it separates the block that came from the
    // ones that did not.
    EXPECT_EQ(empty.m_health().m_systemuptime(), 0);
    EXPECT_FALSE(empty.m_health().has_m_5vone());
    EXPECT_FALSE(empty.has_m_slots());
}

// Port and mode enumerations store the hub's status letter as its character code.
static_assert(pbs::PortMode_Biased == 'B' && pbs::PortMode_Charging == 'C' && pbs::PortMode_Charged == 'F' &&
              pbs::PortMode_I == 'I' && pbs::PortMode_Off == 'O' && pbs::PortMode_P == 'P' &&
              pbs::PortMode_Sync == 'S');
// These checks run at compile time: changing a letter in the schema stops the build before a test
// runs.
static_assert(pbs::PortConnection_Attached == 'A' && pbs::PortConnection_Detached == 'D');
// Upper and lower case are different states: 'R' is 82 and 'r' is 114.
static_assert(pbs::PortState_R == 'R' && pbs::PortState_T == 'T' && pbs::PortState_Error == 'e' &&
              pbs::PortState_LowerR == 'r');
static_assert(pbs::QuickChargeState_Plus == '+' && pbs::QuickChargeState_Minus == '-' &&
              pbs::QuickChargeState_Q == 'Q' && pbs::QuickChargeState_LowerQ == 'q');
static_assert(pbs::OperatingMode_Boot == 'b' && pbs::OperatingMode_Main == 'm');
// Field 17 is the one whose two-byte tag 8A 01 appears in the byte tests.
static_assert(pbs::Device::kMKeyFrameFieldNumber == 1 && pbs::SlotState::kMBatteryFieldNumber == 17);

TEST(SnapshotSchema, UndeclaredEnumValuesPassThrough) {
    // Root (10) and DMC Port (11) nodes, trust level 8 ("error"): not declared, kept anyway.
    EXPECT_FALSE(pbs::NodeType_IsValid(10));
    // IsValid tells whether a number is declared; the parses below do not depend on its answer.
    EXPECT_FALSE(pbs::TrustLevel_IsValid(8));

    pbs::Node node;
    // Tag 08 is field 1 as a varint, and 0A is the value 10.
    ASSERT_TRUE(node.ParseFromString(Bytes({0x08, 0x0A})));
    EXPECT_EQ(node.m_type(), 10);
    // Writing back gives the same bytes, so a program that passes the message on does not lose a
    // value it has no name for.
    EXPECT_EQ(Hex(node.SerializeAsString()), "08 0A");

    pbs::BatteryStatus battery;
    // Tag 50 is field 10 as a varint, 10 * 8 = 80, with the value 8.
    ASSERT_TRUE(battery.ParseFromString(Bytes({0x50, 0x08})));
    EXPECT_EQ(battery.m_trustlevel(), 8);
    EXPECT_EQ(Hex(battery.SerializeAsString()), "50 08");
}

TEST(SnapshotSchema, UnknownFieldsAreKeptAndWrittenAfterTheKnownOnes) {
    // Field 11 ("hi") first, then m_id 5, field 99 = 1, an empty battery.
    pbs::SlotState port;
    // Tag 5A is 11 * 8 + 2 and is followed by the length 2. Tag 98 06 is 99 * 8 = 792 as a varint:
    // the low seven bits are 24, sent as 98 with the continuation bit, and 792 / 128 leaves 6.
    ASSERT_TRUE(port.ParseFromString(Bytes({0x5A, 0x02, 'h', 'i', 0x08, 0x05, 0x98, 0x06, 0x01, 0x8A, 0x01, 0x00})));
    EXPECT_EQ(port.m_id(), 5);
    EXPECT_TRUE(port.has_m_battery());
    // The known fields come first, by number: m_id, then the battery. The unknown ones follow in
    // the order they arrived, 11 before 99, so the output need not match the input byte for byte.
    EXPECT_EQ(Hex(port.SerializeAsString()), "08 05 8A 01 00 5A 02 68 69 98 06 01");

    // m_id sent length-delimited is no m_id, but is kept as it came.
    pbs::SlotState wrongType;
    // Tag 0A is field 1 with wire type 2, while m_id is a varint with tag 08. The mismatch is
    // treated as an unknown field and does not fail the parse.
    ASSERT_TRUE(wrongType.ParseFromString(Bytes({0x0A, 0x02, 'A', 'B'})));
    EXPECT_EQ(wrongType.m_id(), 0);
    EXPECT_EQ(Hex(wrongType.SerializeAsString()), "0A 02 41 42");
}

TEST(SnapshotSchema, InvalidUtf8InAnyTextFailsTheWholeDevice) {
    // The name is spelled as in the schema, message and field. It labels failures and is also
    // searched for in the runtime's log message, so a typing error here fails the test.
    struct TextField {
        const char* m_name;
        std::function<void(pbs::Device&, const std::string&)> m_set;
    };
    // Adds a new port on each call; every row below works on a fresh Device, so that Device has
    // one port.
    auto port = [](pbs::Device& d) { return d.mutable_m_slots()->add_m_slots(); };
    // Rows that go through a port capture the helper above by reference, so the table must not
    // outlive it. A text field added to the schema is covered once it has a row here.
    const std::vector<TextField> fields{
        {"SlotState.m_originalFlags", [&](pbs::Device& d, const std::string& t) { port(d)->set_m_originalflags(t); }},
        {"ConnectedDevice.m_manufacturer",
         [&](pbs::Device& d, const std::string& t) { port(d)->mutable_m_connecteddevice()->set_m_manufacturer(t); }},
        {"ConnectedDevice.m_description",
         [&](pbs::Device& d, const std::string& t) { port(d)->mutable_m_connecteddevice()->set_m_description(t); }},
        {"ConnectedDevice.m_serial",
         [&](pbs::Device& d, const std::string& t) { port(d)->mutable_m_connecteddevice()->set_m_serial(t); }},
        {"BatteryStatus.m_internalSerialNumber",
         [&](pbs::Device& d, const std::string& t) { port(d)->mutable_m_battery()->set_m_internalserialnumber(t); }},
        {"BatteryStatus.m_identity",
         [&](pbs::Device& d, const std::string& t) { port(d)->mutable_m_battery()->set_m_identity(t); }},
        {"HardwareInfo.m_manufacturer",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_hardwareinfo()->set_m_manufacturer(t); }},
        {"HardwareInfo.m_model", [](pbs::Device& d, const std::string& t) { d.mutable_m_hardwareinfo()->set_m_model(t); }},
        {"HardwareInfo.m_firmwareRevision",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_hardwareinfo()->set_m_firmwarerevision(t); }},
        {"HardwareInfo.m_bootloaderRevision",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_hardwareinfo()->set_m_bootloaderrevision(t); }},
        {"HardwareInfo.m_serialNumber",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_hardwareinfo()->set_m_serialnumber(t); }},
        {"HardwareInfo.m_group", [](pbs::Device& d, const std::string& t) { d.mutable_m_hardwareinfo()->set_m_group(t); }},
        {"HardwareInfo.m_formFactor",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_hardwareinfo()->set_m_formfactor(t); }},
        {"SystemParameters.m_fullName",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_systemparameters()->set_m_fullname(t); }},
        {"SystemParameters.m_name",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_systemparameters()->set_m_name(t); }},
        {"SystemParameters.m_firmware",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_systemparameters()->set_m_firmware(t); }},
        {"SystemParameters.m_compiled",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_systemparameters()->set_m_compiled(t); }},
        {"SystemParameters.m_localName",
         [](pbs::Device& d, const std::string& t) { d.mutable_m_systemparameters()->set_m_localname(t); }},
    };
    const std::string good = "caf\xC3\xA9";
    // E9 announces a three-byte UTF-8 sequence, but the string ends right after it.
    const std::string bad = "caf\xE9";  // Windows-1252 e-acute: not UTF-8
    for (const auto& field : fields) {
        pbs::Device valid;
        // A control with proper text in the same field: it shows that the failure further down
        // comes from the text and not from the way the message was built.
        field.m_set(valid, good);
        pbs::Device back;
        EXPECT_TRUE(back.ParseFromString(valid.SerializeAsString())) << field.m_name;

        // Must exist before the bad text is serialised, so that the complaint is caught. The first
        // line has to name the current field, so lines from an earlier round would break the
        // check.
        LogCapture log;
        pbs::Device invalid;
        field.m_set(invalid, bad);
        // The runtime complains but writes the bytes, and then no reader takes the Device:
        // writers must hand it UTF-8 only (the snapshot encoder converts hub text).
        const std::string bytes = invalid.SerializeAsString();
        // Calling front() on an empty list is undefined, so an empty log ends the test here.
        ASSERT_FALSE(LogCapture::Lines().empty()) << field.m_name;
        // The runtime gives the full name in quotes, for example 'qdrm.pbs.HardwareInfo.m_model'.
        // The closing quote keeps a longer field name from matching.
        EXPECT_NE(LogCapture::Lines().front().find(std::string("'qdrm.pbs.") + field.m_name + "'"), std::string::npos)
            << LogCapture::Lines().front();
        // One bad string, however deep, makes the whole parse return false, so a single text can
        // cost the reader the complete snapshot.
        EXPECT_FALSE(back.ParseFromString(bytes)) << field.m_name;
    }
}

TEST(SnapshotSchema, NodeTreeDeeperThanTheNestingLimitFailsToParse) {
    // Device > HardwareCapability > nodes: the deepest node sits `nodes` + 1 levels below the Device.
    auto tree = [](int nodes) {
        pbs::Device d;
        pbs::Node* node = d.mutable_m_hardwarecapability()->add_m_nodes();
        // Starts at 1 because the first node already exists. Each node gets one port, which makes
        // a chain: tree(3) is a node, its port and that port's port.
        for (int i = 1; i < nodes; ++i) node = node->add_m_ports();
        return d.SerializeAsString();
    };
    pbs::Device d;
    // The parser's default nesting limit is 100 levels. With 99 nodes the deepest is at level 100
    // and still passes; one more puts it at 101. The limit is met on reading, so a writer gets no
    // warning of it here.
    EXPECT_TRUE(d.ParseFromString(tree(99)));
    EXPECT_FALSE(d.ParseFromString(tree(100)));
}

TEST(SnapshotSchema, ConcatenatedDevicesReadAsOneMergedDevice) {
    // The first Device sets a value in most of the blocks; the second repeats some of them and
    // leaves others out, so each merge rule below has a case.
    const auto first = qdrm::test::ProtocEncode("qdrm.pbs.Device", kSchema, R"(
        m_keyFrame: true
        m_timeStamp: 5
        m_health { m_systemUpTime: 10 m_5vOne { m_current: 5 } }
        m_slots { m_slots { m_id: 1 } m_slots { m_id: 2 } m_expectedSlots: 2 }
        m_hardwareInfo { m_serialNumber: "A" m_model: "M" }
        m_hardwareCapability { m_nodes { m_id: 1 } })");
    const auto second = qdrm::test::ProtocEncode("qdrm.pbs.Device", kSchema, R"(
        m_timeStamp: 7
        m_health { m_12v { m_current: 12 } }
        m_slots { m_slots { m_id: 3 } m_expectedSlots: 3 }
        m_hardwareInfo { m_serialNumber: "B" }
        m_hardwareCapability { m_nodes { m_id: 2 } })");
    ASSERT_EQ(first.m_exitCode, 0) << first.m_err;
    ASSERT_EQ(second.m_exitCode, 0) << second.m_err;

    // Joining two encodings is the same as merging the messages: a later scalar replaces an
    // earlier one, sub-messages merge field by field, and repeated fields are appended. A reader
    // of a stream must therefore know where each Device ends, or it gets one mixed Device.
    const pbs::Device d = Parsed(first.m_out + second.m_out);
    // The second Device does not mention the key frame flag, and a missing field resets nothing.
    EXPECT_TRUE(d.m_keyframe());
    EXPECT_EQ(d.m_timestamp(), 7);
    // The uptime and the first rail come from the first Device and the 12 V rail from the second,
    // so the health block was merged and not replaced.
    EXPECT_EQ(d.m_health().m_systemuptime(), 10);
    EXPECT_FLOAT_EQ(d.m_health().m_5vone().m_current(), 5.0f);
    EXPECT_FLOAT_EQ(d.m_health().m_12v().m_current(), 12.0f);
    ASSERT_EQ(d.m_slots().m_slots_size(), 3);
    // Two ports and then one more, in the order of arrival, which gives the ids 1, 2 and 3. Ports
    // are not matched by id.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.m_slots().m_slots(i).m_id(), i + 1);
    // A plain number is replaced, not added up: 3 and not 2 + 3.
    EXPECT_EQ(d.m_slots().m_expectedslots(), 3);
    // Within one block the serial number is overwritten while the model, missing from the second
    // Device, stays.
    EXPECT_EQ(d.m_hardwareinfo().m_serialnumber(), "B");
    EXPECT_EQ(d.m_hardwareinfo().m_model(), "M");
    ASSERT_EQ(d.m_hardwarecapability().m_nodes_size(), 2);
    // Nodes are appended as well, so the hub from the second Device comes after the first one.
    EXPECT_EQ(d.m_hardwarecapability().m_nodes(1).m_id(), 2);
}

TEST(SnapshotSchema, TypeNamesCarryThePackage) {
    // The same full name that the protoc calls above pass as the message type, so renaming the
    // package would break them too.
    EXPECT_EQ(pbs::Device().GetTypeName(), "qdrm.pbs.Device");
    EXPECT_EQ(pbs::SlotState().GetTypeName(), "qdrm.pbs.SlotState");
    EXPECT_EQ(pbs::MinMaxInt().GetTypeName(), "qdrm.pbs.MinMaxInt");
}
