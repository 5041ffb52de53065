// What the Android source reads from each command's output: recorded outputs of a
// phone, and the variants that matter.
#include <gtest/gtest.h>

#include <string>

#include "TempFolder.h"
#include "qdrmapi/battery/AndroidOutput.h"

namespace qdrm::test {
namespace {

namespace android = api::android;
using api::BatteryValues;

// Feeds command output as plain text to the reader functions and checks which fields of
// BatteryValues they fill; no phone or server takes part. Most tests start from a recorded output
// in the fixture folder, whose path the build supplies as a string literal, and go on with short
// handwritten variants. The readers write into the object they are given, so a test takes a new
// one where defaults matter and reuses one where it checks what survives a second read.
std::string AndroidFixture(const char* name) {
    return TempFolder::Read(std::string(QDRM_BATTERY_FIXTURES "/android/") + name);
}

TEST(AndroidOutput, BatteryLevelsStatusHealthAndTemperature) {
    BatteryValues values;
    EXPECT_EQ(android::ReadBatteryLevels(AndroidFixture("dumpsys-battery.txt"), values), 85);
    EXPECT_EQ(values.m_currentLevel, 85);
    EXPECT_EQ(values.m_chargingStatus, api::ChargingStatus::Charging);
    EXPECT_EQ(values.m_health, api::BatteryHealth::Good);
    EXPECT_FLOAT_EQ(values.m_temperature, 30.5f);

    // Missing lines: the level stays, status and health become none, the temperature unset.
    EXPECT_EQ(android::ReadBatteryLevels("  present: true\n", values), 0);
    // The return value speaks of this text alone, 0 for no level, while the stored level keeps the
    // last known 85.
    EXPECT_EQ(values.m_currentLevel, 85);
    EXPECT_EQ(values.m_chargingStatus, api::ChargingStatus::None);
    EXPECT_EQ(values.m_health, api::BatteryHealth::None);
    EXPECT_FLOAT_EQ(values.m_temperature, -999.0f);
    // The phone gives tenths of a degree, so -52 becomes -5.2 and the sign must survive.
    android::ReadBatteryLevels("  temperature: -52\n  level: 3\n", values);
    EXPECT_FLOAT_EQ(values.m_temperature, -5.2f);
    EXPECT_EQ(values.m_currentLevel, 3);
}

TEST(AndroidOutput, PropertiesPreferTheRadioSerialAndNeedBothVersionLines) {
    BatteryValues values;
    android::ReadProperties(AndroidFixture("getprop.txt"), values);
    EXPECT_EQ(values.m_phoneSerialNumber, "R58M12ABCDE");
    EXPECT_EQ(values.m_phoneProductType, "Pixel 7");
    // Joined from two properties, the release and the SDK level; both are needed for the text and
    // its flag.
    EXPECT_EQ(values.m_phoneSoftwareVersion, "Android 13, API level 33");
    EXPECT_EQ(values.m_phoneOSType, "Android");
    EXPECT_TRUE(values.m_haveSerialNumber);
    EXPECT_TRUE(values.m_haveSoftwareVersion);

    BatteryValues other;
    // With no radio serial in the text, the plain ro.serialno is taken.
    android::ReadProperties("[ro.serialno]: [2A091FDH2002N9]\n[ro.build.version.release]: [14]\n", other);
    EXPECT_EQ(other.m_phoneSerialNumber, "2A091FDH2002N9");
    EXPECT_TRUE(other.m_haveSerialNumber);
    // A release without its SDK level is asked again next time.
    EXPECT_EQ(other.m_phoneSoftwareVersion, "");
    EXPECT_FALSE(other.m_haveSoftwareVersion);
}

// A property of hundreds of kilobytes: cut before any reader sees it, so it matches
// nothing, and the lines around it are read as ever.
TEST(AndroidOutput, AHugePropertyLineIsCutAndTheOthersStillRead) {
    const std::string huge = "[ro.serialno]: [" + std::string(200'000, 'A') + "]";
    const std::string capped = android::CapLines(huge + "\n" + AndroidFixture("getprop.txt"));
    // The cut keeps exactly the first kMaxLineLength characters, so the closing bracket that ends
    // a property is lost.
    EXPECT_EQ(capped.substr(0, capped.find('\n')), huge.substr(0, android::kMaxLineLength));
    BatteryValues values;
    android::ReadProperties(capped, values);
    EXPECT_EQ(values.m_phoneSerialNumber, "R58M12ABCDE");
    EXPECT_EQ(values.m_phoneSoftwareVersion, "Android 13, API level 33");

    // Here no second serial follows. Above, the fixture's serial could have hidden a cut one that
    // was taken by mistake.
    BatteryValues alone;
    android::ReadProperties(android::CapLines(huge + "\n[ro.product.model]: [Pixel 7]\n"), alone);
    EXPECT_FALSE(alone.m_haveSerialNumber);
    EXPECT_EQ(alone.m_phoneSerialNumber, "");
    EXPECT_EQ(alone.m_phoneProductType, "Pixel 7");
    // Uncut, it is read whole: the engine does not depend on the line's length.
    android::ReadProperties(huge, alone);
    EXPECT_EQ(alone.m_phoneSerialNumber.size(), 200'000u);
}

TEST(AndroidOutput, StorageComesFromTheEmulatedStorageLineOfSixFields) {
    BatteryValues values;
    android::ReadStorage(AndroidFixture("df.txt"), values);
    EXPECT_EQ(values.m_totalDataCapacity, 115224688u);
    EXPECT_EQ(values.m_totalDataAvailable, 50871256u);

    BatteryValues six;
    // The second field, 52000000, is the total and the fourth, 51000000, the space available; the
    // used space between them is not what is stored.
    android::ReadStorage("/dev/fuse 52000000 1000000 51000000 2% /storage/emulated\n", six);
    EXPECT_EQ(six.m_totalDataCapacity, 52000000u);
    EXPECT_EQ(six.m_totalDataAvailable, 51000000u);
    BatteryValues five;
    // Without the percentage the line has five fields and is passed over whole, so both values
    // stay 0 and nothing is read from shifted columns.
    android::ReadStorage("/dev/fuse 52000000 1000000 51000000 /storage/emulated\n", five);
    EXPECT_EQ(five.m_totalDataCapacity, 0u);
    EXPECT_EQ(five.m_totalDataAvailable, 0u);
}

TEST(AndroidOutput, MemoryTotalAndAvailable) {
    BatteryValues values;
    android::ReadMemory(AndroidFixture("meminfo.txt"), values);
    EXPECT_EQ(values.m_totalMemory, 7822328u);
    EXPECT_EQ(values.m_freeMemory, 3251964u);
    BatteryValues none;
    // A label without a number leaves the total at 0. MemFree does not stand in for the available
    // memory, so its 5 kB are ignored despite the name m_freeMemory.
    android::ReadMemory("MemTotal:\nMemFree: 5 kB\n", none);
    EXPECT_EQ(none.m_totalMemory, 0u);
    EXPECT_EQ(none.m_freeMemory, 0u);
}

TEST(AndroidOutput, CapacitiesLearnedOrEstimated) {
    BatteryValues learned;
    android::ReadCapacities(AndroidFixture("batterystats.txt"), learned);
    EXPECT_EQ(learned.m_capacity, 2800);
    EXPECT_EQ(learned.m_capacityNew, 3000);

    BatteryValues estimated;
    android::ReadCapacities("    Estimated battery capacity: 3100 mAh\n", estimated);
    // An estimate alone fills only m_capacityNew; -1 marks the learned capacity as unknown.
    EXPECT_EQ(estimated.m_capacity, -1);
    EXPECT_EQ(estimated.m_capacityNew, 3100);
}

TEST(AndroidOutput, NamesAndAddresses) {
    BatteryValues values;
    android::ReadBluetoothName(AndroidFixture("bluetooth.txt"), values);
    EXPECT_EQ(values.m_phoneIdentity, "Lab Pixel 12");
    android::ReadDeviceName(AndroidFixture("settings-global.txt"), values);
    EXPECT_EQ(values.m_phoneModel, "Pixel 7");

    std::string address;
    EXPECT_TRUE(android::ReadMacAddressFile(AndroidFixture("wlan0.txt"), address));
    EXPECT_EQ(address, "a4:50:46:3c:12:9e");
    std::string refused = "kept";
    // The text of cat's error arrives like any output, so the reader has to refuse it by its form.
    // The false result lets a caller try another source, and the caller's string is left as it
    // was.
    EXPECT_FALSE(android::ReadMacAddressFile("cat: /sys/class/net/wlan0/address: Permission denied\n", refused));
    EXPECT_EQ(refused, "kept");
    std::string empty;
    // A blank file, unlike an error text, counts as read and gives an empty address.
    EXPECT_TRUE(android::ReadMacAddressFile(" \n", empty));
    EXPECT_EQ(empty, "");
    EXPECT_TRUE(android::ReadWifiMacAddress(AndroidFixture("wifi.txt"), address));
    EXPECT_EQ(address, "a4:50:46:3c:12:9f");
    // An address written with capital digits is not accepted here.
    EXPECT_FALSE(android::ReadWifiMacAddress("address=A4:50:46:3C:12:9F\n", address));
}

TEST(AndroidOutput, ParcelTextIsDecodedOnlyFromAWellFormedDump) {
    std::string imei;
    // Each text word packs two UTF-16 characters, the lower half first: 00350033 is 0033 then
    // 0035, the digits 3 and 5. Two words come before the text, the second being the number of
    // characters, such as 0000000f = 15.
    EXPECT_TRUE(android::ReadParcelText(AndroidFixture("iphonesubinfo.txt"), imei));
    EXPECT_EQ(imei, "354081001741634");

    // Each dump breaks one rule, and one bad line refuses the whole: in the fourth, the word
    // present already holds the 2 characters counted, yet "error" still spoils it. In the last,
    // three words of 4 bytes end at offset 0x0c, so a line at 0x10 leaves a word out.
    const struct {
        const char* m_name;
        const char* m_dump;
    } refused[] = {
        {"offset 16 first", "Result: Parcel(\n  0x00000010: 00000000 0000000f 00350033 00300034 '...'\n"},
        {"no header", "Parcel(\n  0x00000000: 00000000 0000000f 00350033\n"},
        {"too few words", "Result: Parcel(\n  0x00000000: 00000000 0000000f\n"},
        {"a line without numbers", "Result: Parcel(\n  0x00000000: 00000000 00000002 00350033\n  error\n"},
        {"a gap in the offsets", "Result: Parcel(\n  0x00000000: 00000000 00000004 00350033\n  0x00000010: 00350033\n"},
    };
    for (const auto& c : refused) {
        std::string text = "kept";
        EXPECT_FALSE(android::ReadParcelText(c.m_dump, text)) << c.m_name;
        EXPECT_EQ(text, "kept") << c.m_name;
    }
    // A count beyond the words present takes what is there.
    EXPECT_TRUE(android::ReadParcelText("Result: Parcel(\n  0x00000000: 00000000 000000ff 00350033\n", imei));
    // The count ff claims 255 characters, but the single word holds two.
    EXPECT_EQ(imei, "35");
}

}  // namespace
}  // namespace qdrm::test
