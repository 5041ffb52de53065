// The Android source, reading a phone that a fake adb server plays from recorded outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "FakeAdbServer.h"
#include "TempFolder.h"
#include "qdrmapi/battery/AdbInterface.h"
#include "qdrmapi/battery/BatteryDataAndroid.h"

namespace qdrm::test {
namespace {

using api::BatteryValues;

// Runs BatteryDataAndroid through the real AdbInterface against a fake server that plays the
// phone. A test scripts the answers, calls Query or RebootDevice, then looks at Values for what
// the source now knows and, in some tests, at the recorded shell commands for what it asked. The
// source remembers between queries, so the number and order of calls within a test matter. This
// serial is the one adb addresses the phone by; the one reported in the values comes from the
// phone's own properties and differs.
constexpr const char* kSerial = "2A091FDH2002N9";

std::string Fixture(const char* name) {
    return TempFolder::Read(std::string(QDRM_BATTERY_FIXTURES "/android/") + name);
}

// A phone's answers to each command the source sends.
void PlayPixel(FakeAdbServer& adb) {
    adb.AddDevice(kSerial);
    // The text must equal the command the source sends, pipes and quotes included, so a command
    // changed there has to be changed here too.
    adb.Shell(kSerial, "dumpsys battery", Fixture("dumpsys-battery.txt"));
    adb.Shell(kSerial, "getprop", Fixture("getprop.txt"));
    adb.Shell(kSerial, "df", Fixture("df.txt"));
    adb.Shell(kSerial, "cat /proc/meminfo | grep \"^Mem[TA]\"", Fixture("meminfo.txt"));
    adb.Shell(kSerial, "dumpsys bluetooth_manager | grep \"name:\"", Fixture("bluetooth.txt"));
    adb.Shell(kSerial, "dumpsys batterystats --charged | grep \"battery capacity:\"", Fixture("batterystats.txt"));
    adb.Shell(kSerial, "cat /sys/class/net/wlan0/address", Fixture("wlan0.txt"));
    adb.Shell(kSerial, "service call iphonesubinfo 1", Fixture("iphonesubinfo.txt"));
    adb.Shell(kSerial, "settings list global | grep default_device_name", Fixture("settings-global.txt"));
}

class AndroidSource : public ::testing::Test {
protected:
    void SetUp() override {
        api::AdbServer server;
        server.m_port = m_adb.Port();
        server.m_timeout = std::chrono::seconds(5);
        api::AdbInterface::SetServer(server);
    }
    // The address is shared by the whole process; the defaults go back so that later tests do not
    // call a fake that is gone.
    void TearDown() override { api::AdbInterface::SetServer({}); }
    // The shell commands sent since the last look.
    std::vector<std::string> Shells() {
        std::vector<std::string> shells;
        // Keeps this phone's shell commands and drops the rest, such as the device selection,
        // though the clearing below removes both. The serial holds no colon, so the first colon is
        // the one after "shell" and the command starts behind it.
        for (const auto& request : m_adb.Requests())
            if (request.starts_with(std::string(kSerial) + "|shell:"))
                shells.push_back(request.substr(request.find(':') + 1));
        m_adb.ClearRequests();
        return shells;
    }
    FakeAdbServer m_adb;
    // Constructed before SetUp has set the server's address, which therefore has to be in place by
    // the first request, not by construction.
    api::BatteryDataAndroid m_phone{kSerial};
};

TEST_F(AndroidSource, AFirstUpdateReadsEverythingAndLaterOnesOnlyWhatChanges) {
    PlayPixel(m_adb);
    EXPECT_EQ(m_phone.GetBatteryDataSource(), api::BatteryDataSource::Adb);
    EXPECT_FALSE(m_phone.IsPairingSupported());
    EXPECT_FALSE(m_phone.InitiatePairing(true));
    ASSERT_TRUE(m_phone.Query());
    const BatteryValues values = m_phone.Values();
    // This source has no pairing to start; a phone that answers over adb counts as paired.
    EXPECT_EQ(values.m_trustLevel, api::TrustLevel::Paired);
    EXPECT_EQ(values.m_currentLevel, 85);
    EXPECT_EQ(values.m_chargingStatus, api::ChargingStatus::Charging);
    EXPECT_FLOAT_EQ(values.m_temperature, 30.5f);
    EXPECT_EQ(values.m_phoneSerialNumber, "R58M12ABCDE");
    EXPECT_EQ(values.m_phoneSoftwareVersion, "Android 13, API level 33");
    EXPECT_EQ(values.m_totalDataCapacity, 115224688u);
    EXPECT_EQ(values.m_totalMemory, 7822328u);
    EXPECT_EQ(values.m_phoneIdentity, "Lab Pixel 12");
    EXPECT_EQ(values.m_capacity, 2800);
    EXPECT_EQ(values.m_capacityNew, 3000);
    // 2800 of 3000 mAh is 93.3 percent, stored as the whole number 93.
    EXPECT_EQ(values.m_healthPercent, 93);
    EXPECT_EQ(values.m_macAddress, "a4:50:46:3c:12:9e");
    EXPECT_EQ(values.m_imei, "354081001741634");
    EXPECT_EQ(values.m_phoneModel, "Pixel 7");
    EXPECT_EQ(values.m_lastError, "");
    EXPECT_NE(values.m_currentTime, api::BatteryValues::WallTime{});
    // One for each command PlayPixel scripts. The look also empties the record, so the next one
    // shows the second query alone.
    EXPECT_EQ(Shells().size(), 9u);

    // What is known is not asked again.
    ASSERT_TRUE(m_phone.Query());
    // Charge, storage, memory and the Bluetooth name are read each time. The other five commands
    // gave their answers in the first query and are left out.
    EXPECT_EQ(Shells(), (std::vector<std::string>{"dumpsys battery", "df", "cat /proc/meminfo | grep \"^Mem[TA]\"",
                                                  "dumpsys bluetooth_manager | grep \"name:\""}));
}

TEST_F(AndroidSource, ARefusedMacAddressFileFallsBackToWifiAndIsTriedOnce) {
    PlayPixel(m_adb);
    // Replaces PlayPixel's answer. The shell call itself succeeds, so the source can tell the
    // refusal only from the text.
    m_adb.Shell(kSerial, "cat /sys/class/net/wlan0/address", "cat: /sys/class/net/wlan0/address: Permission denied\n");
    m_adb.Shell(kSerial, "dumpsys wifi | grep \"address=\"", Fixture("wifi.txt"));
    ASSERT_TRUE(m_phone.Query());
    EXPECT_EQ(m_phone.Values().m_macAddress, "a4:50:46:3c:12:9f");
    const auto shells = Shells();
    EXPECT_EQ(std::count(shells.begin(), shells.end(), "dumpsys wifi | grep \"address=\""), 1);
}

TEST_F(AndroidSource, FailuresKeepWhatWasKnown) {
    // Not listed by the server: its text, and nothing else changes.
    EXPECT_FALSE(m_phone.Query());
    BatteryValues values = m_phone.Values();
    EXPECT_EQ(values.m_lastError, "ADB command failed: unknown host service");
    EXPECT_EQ(values.m_trustLevel, api::TrustLevel::None);
    // The time is set by a failed query too, so it does not prove that the phone answered.
    EXPECT_NE(values.m_currentTime, api::BatteryValues::WallTime{});

    // Listed but refusing its shell (not yet allowed to debug): the error stays.
    m_adb.AddDevice(kSerial, "unauthorized");
    EXPECT_FALSE(m_phone.Query());
    EXPECT_EQ(m_phone.Values().m_lastError, "ADB command failed: unknown host service");

    // Answering the battery but nothing else: the update counts.
    m_adb.Shell(kSerial, "dumpsys battery", "  level: 40\n");
    EXPECT_TRUE(m_phone.Query());
    values = m_phone.Values();
    EXPECT_EQ(values.m_lastError, "");
    EXPECT_EQ(values.m_currentLevel, 40);
    EXPECT_EQ(values.m_capacityNew, -1);
    // With no capacities known the percentage is 0, not something worked out from the -1 above.
    EXPECT_EQ(values.m_healthPercent, 0);
}

TEST_F(AndroidSource, ARefusedRebootIsReportedInBothPlaces) {
    m_adb.AddDevice(kSerial);
    // A reboot is a host request and not a shell command, so it is scripted by its full request
    // text.
    m_adb.On(std::string("host-serial:") + kSerial + ":reboot", {FakeAdbServer::Fail("device unauthorized")});
    std::string error = "old";
    EXPECT_FALSE(m_phone.RebootDevice(error));
    EXPECT_EQ(error, "ADB command failed: device unauthorized");
    EXPECT_EQ(m_phone.Values().m_lastError, error);
    m_adb.On(std::string("host-serial:") + kSerial + ":reboot", {FakeAdbServer::Okay("")});
    EXPECT_TRUE(m_phone.RebootDevice(error));
    // An accepted reboot empties the caller's string, which still held the refusal.
    EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace qdrm::test
