// The Apple source, reading simulated devices through the backend interface; and the
// real library when no device service runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "PlistBuilder.h"
#include "TempFolder.h"
#include "qdrmapi/battery/ApplePlist.h"
#include "qdrmapi/battery/BatteryDataApple.h"
#include "qdrmapi/battery/SimulatedAppleBackend.h"

namespace qdrm::test {
namespace {

using api::BatteryValues;
using api::TrustLevel;
using namespace plist;

// Both spellings name the same device. The USB serial has 24 characters, and the UDID puts a dash
// after the eighth, giving 25. The source is built from the first, while the simulated device is
// stored under the second, so the tests find a device only when the source converts the id.
constexpr const char* kUsbSerial = "00008030001A2D8C3C38802E";
constexpr const char* kUdid = "00008030-001A2D8C3C38802E";

// A device that answers every question.
plist_t FullDevice() {
    // The dictionary has no Handshake, Lockdown, Relay, Services, Pair or Restart member, and
    // without them those steps succeed. A test makes a step fail by merging one of these in.
    // Values is split into the battery figures and the identity values, so replacing Values
    // removes both.
    return Dict({
        {"Values", Dict({{"com.apple.mobile.battery", Dict({{"BatteryCurrentCapacity", Uint(87)},
                                                            {"BatteryIsCharging", Bool(true)},
                                                            {"FullyCharged", Bool(false)}})},
                         {"", Dict({{"DeviceName", Str("Lab iPhone 3")},
                                    {"SerialNumber", Str("F17XK2ABCDEF")},
                                    {"DeviceColor", Str("1")},
                                    {"ProductVersion", Str("17.1.2")},
                                    {"WiFiAddress", Str("a4:50:46:3c:12:9e")},
                                    {"ProductType", Str("iPhone12,1")},
                                    {"ProductName", Str("iPhone OS")},
                                    {"UniqueChipID", Uint(0x1A2D8C3C38802E)}})}})},
        {"IORegistry", Dict({{"AppleARMPMUCharger",
                              Dict({{"IORegistry", Dict({{"BatteryData", Dict({{"DesignCapacity", Uint(3110)},
                                                                               {"FullAvailableCapacity", Uint(2815)}})},
                                                         {"Temperature", Uint(3050)}})}})}})},
        {"MobileGestalt",
         Dict({{"MobileGestalt", Dict({{"marketing-name", Str("iPhone 11")},
                                       {"InternationalMobileEquipmentIdentity", Str("354081001741634")},
                                       {"DiskUsage", Dict({{"AmountDataAvailable", Uint(1)},
                                                           {"AmountDataReserved", Uint(2)},
                                                           {"AmountRestoreAvailable", Uint(3)},
                                                           {"TotalDataAvailable", Uint(4)},
                                                           {"TotalDataCapacity", Uint(5)},
                                                           {"TotalDiskCapacity", Uint(6)},
                                                           {"TotalSystemAvailable", Uint(7)},
                                                           {"TotalSystemCapacity", Uint(8)}})}})}})},
    });
}

class AppleSource : public ::testing::Test {
protected:
    // Changes the simulated device.
    void Device(plist_t members) {
        // A top-level member given here replaces the former one whole and the others stay. An
        // empty IORegistry dictionary therefore wipes the registry, and an error merged earlier
        // lasts until a later call overwrites it, usually with Uint(0).
        m_backend->Change(kUdid, [members](plist_t device) { Merge(device, members); });
    }
    // Declared before m_phone, because members are initialised in the order of their declaration
    // and m_phone takes this pointer. Tests hand the same backend to further records to ask for
    // devices that it does not hold.
    std::shared_ptr<api::SimulatedAppleBackend> m_backend = std::make_shared<api::SimulatedAppleBackend>();
    api::BatteryDataApple m_phone{kUsbSerial, m_backend};
};

TEST_F(AppleSource, AFullUpdateReadsBatteryIdentityDiagnosticsAndGestalt) {
    // The dash is put in by the constructor, for no device has been added to the backend yet.
    EXPECT_EQ(m_phone.m_serial, kUdid);
    // The source of the data is set by a query, so a record that was never read has none.
    EXPECT_EQ(m_phone.GetBatteryDataSource(), api::BatteryDataSource::None);
    Device(FullDevice());
    ASSERT_TRUE(m_phone.Query());
    const BatteryValues values = m_phone.Values();
    EXPECT_EQ(m_phone.GetBatteryDataSource(), api::BatteryDataSource::IMobileDevice);
    EXPECT_EQ(values.m_lastError, "");
    EXPECT_EQ(values.m_trustLevel, TrustLevel::Paired);
    EXPECT_EQ(values.m_currentLevel, 87);
    EXPECT_EQ(values.m_startingLevel, 87);
    // BatteryIsCharging is true and FullyCharged is false, which together give Charging.
    EXPECT_EQ(values.m_chargingStatus, api::ChargingStatus::Charging);
    EXPECT_EQ(values.m_phoneIdentity, "Lab iPhone 3");
    EXPECT_EQ(values.m_phoneSerialNumber, "F17XK2ABCDEF");
    EXPECT_EQ(values.m_phoneSoftwareVersion, "17.1.2");
    EXPECT_EQ(values.m_phoneOSType, "iPhone OS");
    // The chip id needs 53 bits, so it would lose its upper part in a 32-bit field.
    EXPECT_EQ(values.m_phoneECID, 0x1A2D8C3C38802Eu);
    EXPECT_EQ(values.m_capacityNew, 3110);
    EXPECT_EQ(values.m_capacity, 2815);
    // 2815 of 3110 is 90.5 percent, and the fraction is dropped rather than rounded up.
    EXPECT_EQ(values.m_healthPercent, 90);
    // The registry counts in hundredths of a degree, so 3050 becomes 30.5.
    EXPECT_FLOAT_EQ(values.m_temperature, 30.5f);
    EXPECT_EQ(values.m_phoneModel, "iPhone 11");
    EXPECT_EQ(values.m_imei, "354081001741634");
    // The eight disk counters hold the different numbers 1 to 8, so a field filled from a wrong
    // key would not match.
    EXPECT_EQ(values.m_totalSystemCapacity, 8u);
    EXPECT_EQ(values.m_amountDataAvailable, 1u);

    // The first reading stays the starting one.
    Device(Dict({{"Values", Dict({{"com.apple.mobile.battery", Dict({{"BatteryCurrentCapacity", Uint(88)},
                                                                     {"FullyCharged", Bool(true)},
                                                                     {"BatteryIsCharging", Bool(true)}})}})}}));
    m_phone.Query();
    EXPECT_EQ(m_phone.Values().m_currentLevel, 88);
    EXPECT_EQ(m_phone.Values().m_startingLevel, 87);
    // Both flags are true in this reading, and FullyCharged wins over BatteryIsCharging.
    EXPECT_EQ(m_phone.Values().m_chargingStatus, api::ChargingStatus::Full);
}

// Three kinds of refusal and the pending dialog have a trust level of their own, as has a failed
// pairing; the last two codes show that others end up as Error. The text is the code's name
// without its library prefix.
TEST_F(AppleSource, HandshakeResultsSetTheTrustLevel) {
    const struct {
        lockdownd_error_t m_error;
        TrustLevel m_trust;
        const char* m_text;
    } cases[] = {
        {LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, TrustLevel::Pending, "PAIRING_DIALOG_RESPONSE_PENDING"},
        {LOCKDOWN_E_USER_DENIED_PAIRING, TrustLevel::Denied, "USER_DENIED_PAIRING"},
        {LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION, TrustLevel::Prohibited,
         "PAIRING_PROHIBITED_OVER_THIS_CONNECTION"},
        {LOCKDOWN_E_PAIRING_FAILED, TrustLevel::Failed, "PAIRING_FAILED"},
        {LOCKDOWN_E_INVALID_HOST_ID, TrustLevel::Error, "INVALID_HOST_ID"},
        {LOCKDOWN_E_UNKNOWN_ERROR, TrustLevel::Error, "UNKNOWN_ERROR"},
    };
    Device(FullDevice());
    // One good reading comes first, so that the zeros expected in the loop show old figures being
    // cleared. Without it they would be zero anyway.
    ASSERT_TRUE(m_phone.Query());
    for (const auto& c : cases) {
        Device(Dict({{"Handshake", Error(c.m_error)}}));
        EXPECT_FALSE(m_phone.Query()) << c.m_text;
        const BatteryValues values = m_phone.Values();
        EXPECT_EQ(values.m_trustLevel, c.m_trust) << c.m_text;
        EXPECT_EQ(values.m_lastError, std::string("ideviceinfo returned ") + c.m_text);
        // The level was 87 and the capacity 2815 before the handshake failed. Neither may stay
        // visible beside an error that says the device cannot be read.
        EXPECT_EQ(values.m_currentLevel, 0);
        EXPECT_EQ(values.m_capacity, 0);
    }
    // The user trusted the computer at last.
    Device(Dict({{"Handshake", Uint(0)}}));
    // The zero merged in overwrites the last error code, and the same record recovers without
    // being created anew.
    EXPECT_TRUE(m_phone.Query());
    EXPECT_EQ(m_phone.Values().m_trustLevel, TrustLevel::Paired);
}

TEST_F(AppleSource, MissingAndMistypedValuesAreListedInTheError) {
    // The device mixes several gaps: no battery level, no UniqueChipID, a number where WiFiAddress
    // should be text, and a name stored as data with trailing zero bytes. The explicit length 5
    // keeps those zeros, since a std::string made from the literal alone would end at the first
    // one. Services names the iosdiagnostics relay here and another test names the mobile one; the
    // source can work with either.
    Device(Dict({{"Values", Dict({{"com.apple.mobile.battery", Dict({{"BatteryIsCharging", Bool(true)}})},
                                  {"", Dict({{"DeviceName", Data(std::string("Lab\0\0", 5))},
                                             {"WiFiAddress", Uint(7)},
                                             {"SerialNumber", Str("F17X")},
                                             {"DeviceColor", Str("1")},
                                             {"ProductVersion", Str("17.1")},
                                             {"ProductType", Str("iPhone12,1")},
                                             {"ProductName", Str("iPhone OS")}})}})},
                 {"Services", Array({Str("com.apple.iosdiagnostics.relay")})},
                 {"IORegistry",
                  Dict({{"AppleSmartBattery",
                         Dict({{"IORegistry", Dict({{"NominalChargeCapacity", Uint(2100)},
                                                    {"BatteryData", Dict({{"DesignCapacity", Uint(2000)}})}})}})}})}}));
    // No level: the update fails, but what was read is kept.
    EXPECT_FALSE(m_phone.Query());
    const BatteryValues values = m_phone.Values();
    EXPECT_EQ(values.m_trustLevel, TrustLevel::Paired);
    // BatteryIsCharging was true, yet with neither a level nor FullyCharged beside it the status
    // stays Unknown.
    EXPECT_EQ(values.m_chargingStatus, api::ChargingStatus::Unknown);
    // The name arrived as five bytes of data and is read up to its first zero byte.
    EXPECT_EQ(values.m_phoneIdentity, "Lab");
    // Problems are joined with a comma in the order in which the keys are asked for. The absent
    // battery keys and the absent MobileGestalt answer are not listed, so the caller learns of a
    // missing level from the result of Query.
    EXPECT_EQ(values.m_lastError,
              "Could not fetch WiFiAddress: Type mismatch (wanted String, found UInt), "
              "Could not fetch UniqueChipID: MISSING_KEY");
    // The charger entry answered nothing, the smart battery did: its capacity is the nominal one.
    EXPECT_EQ(values.m_capacity, 2100);
    EXPECT_EQ(values.m_capacityNew, 2000);
    // 2100 of 2000 would be 105 percent, so the health is capped at 100.
    EXPECT_EQ(values.m_healthPercent, 100);
    EXPECT_NE(values.m_currentTime, api::BatteryValues::WallTime{}) << "shown with its error though no level was read";
}

// The level comes from Values and not from the relay, which is why Query succeeds in each step.
// The error texts are compared whole, so the message of the update before must be gone each time.
TEST_F(AppleSource, DiagnosticsFailuresAreAppendedAndTheRestStillRuns) {
    Device(FullDevice());
    Device(Dict({{"Relay", Error(DIAGNOSTICS_RELAY_E_MUX_ERROR)}}));
    EXPECT_TRUE(m_phone.Query());
    EXPECT_EQ(m_phone.Values().m_lastError, "Could not fetch diagnostic info: DIAGNOSTICS_RELAY_E_MUX_ERROR");
    EXPECT_EQ(m_phone.Values().m_phoneIdentity, "Lab iPhone 3");

    // The relay error is taken back with zero, or it would hide the next one. An empty Services
    // list then means that no diagnostics service can be started, whereas FullDevice, which has no
    // such list, allows it.
    Device(Dict({{"Relay", Uint(0)}, {"Services", Array({})}}));
    EXPECT_TRUE(m_phone.Query());
    EXPECT_EQ(m_phone.Values().m_lastError, "Could not fetch diagnostic info: INVALID_SERVICE");

    // With the service available again, the failure moves one step further, to the request for the
    // registry entry.
    Device(Dict({{"Services", Array({Str("com.apple.mobile.diagnostics_relay")})},
                 {"IORegistry", Dict({{"AppleARMPMUCharger", Error(DIAGNOSTICS_RELAY_E_PLIST_ERROR)}})}}));
    EXPECT_TRUE(m_phone.Query());
    EXPECT_EQ(m_phone.Values().m_lastError, "Could not fetch diagnostic info: DIAGNOSTICS_RELAY_E_PLIST_ERROR");
    Device(Dict({{"IORegistry", Dict({})}}));
    EXPECT_TRUE(m_phone.Query());
    // No entry was found, but no call reported an error either, so the message ends in the name of
    // the success code.
    EXPECT_EQ(m_phone.Values().m_lastError, "Could not fetch diagnostic info: SUCCESS");
}

TEST_F(AppleSource, ABatteryValueOutOfRangeFailsTheUpdate) {
    Device(FullDevice());
    // 1 shifted left by 31 is 2147483648, one more than a 32-bit signed level can hold. Replacing
    // Values drops the good level of the full device.
    Device(
        Dict({{"Values", Dict({{"com.apple.mobile.battery", Dict({{"BatteryCurrentCapacity", Uint(1ull << 31)}})}})}}));
    EXPECT_FALSE(m_phone.Query());
    // The reason is searched for and not compared whole, since other messages may stand around it.
    EXPECT_NE(m_phone.Values().m_lastError.find("narrowing"), std::string::npos) << m_phone.Values().m_lastError;

    // A temperature a float cannot hold exactly fails the same way; a large exact one is taken.
    const auto temperature = [this](std::uint64_t value) {
        // A valid level of 50 is set along with the temperature. The out-of-range level from above
        // would otherwise still be there and fail the update for its own reason.
        Device(Dict({{"Values", Dict({{"com.apple.mobile.battery", Dict({{"BatteryCurrentCapacity", Uint(50)}})}})},
                     {"IORegistry", Dict({{"AppleARMPMUCharger",
                                           Dict({{"IORegistry", Dict({{"Temperature", Uint(value)}})}})}})}}));
        // The result is ignored because the lambda serves values that fail as well as one that is
        // taken. The callers look at the record instead.
        m_phone.Query();
        return m_phone.Values();
    };
    // 16777217 is the first whole number that a float cannot hold, since its significand has 24
    // bits.
    EXPECT_NE(temperature((1ull << 24) + 1).m_lastError.find("narrowing"), std::string::npos);
    // The largest 64-bit value rounds up to 2 to the power of 64 as a float, which no longer fits
    // the integer type it came from.
    EXPECT_NE(temperature(~0ull).m_lastError.find("narrowing"), std::string::npos);
    // A power of two is exact in a float however large it is, so size alone is no reason to refuse
    // a reading.
    EXPECT_FLOAT_EQ(temperature(1ull << 40).m_temperature, static_cast<float>(1ull << 40) / 100.0f);
}

// A phone whose very first read fails has something to show: the time of the try and
// its error. The first level read later is its starting level.
TEST_F(AppleSource, AFirstReadThatFailsKeepsItsErrorAndTheNextLevelIsTheStartingOne) {
    Device(FullDevice());
    const auto level = [this](std::uint64_t value) {
        Device(Dict({{"Values", Dict({{"com.apple.mobile.battery", Dict({{"BatteryCurrentCapacity", Uint(value)}})}})}}));
    };
    // 99999999999 lies far above 2147483647, so the first reading fails while the level is being
    // converted.
    level(99999999999ull);
    EXPECT_FALSE(m_phone.Query());
    BatteryValues values = m_phone.Values();
    EXPECT_NE(values.m_currentTime, BatteryValues::WallTime{});
    EXPECT_NE(values.m_lastError.find("narrowing"), std::string::npos) << values.m_lastError;
    // The handshake had succeeded before the bad level was met, so the trust level is that of a
    // paired device in spite of the failure.
    EXPECT_EQ(values.m_trustLevel, TrustLevel::Paired);

    level(64);
    EXPECT_TRUE(m_phone.Query());
    values = m_phone.Values();
    EXPECT_EQ(values.m_currentLevel, 64);
    // The failed try must not count as a first reading, or the starting level would be 0 here and
    // not 64.
    EXPECT_EQ(values.m_startingLevel, 64);
    level(63);
    EXPECT_TRUE(m_phone.Query());
    EXPECT_EQ(m_phone.Values().m_startingLevel, 64);
}

TEST_F(AppleSource, ADeviceThatIsNotThereIsNotPaired) {
    // An id of 40 characters is kept as it is; the dash is for the 24-character form.
    api::BatteryDataApple other("f1d2d2f924e986ac86fdf7b36c94bcdf32beec15", m_backend);
    EXPECT_EQ(other.m_serial, "f1d2d2f924e986ac86fdf7b36c94bcdf32beec15");
    EXPECT_FALSE(other.Query());
    EXPECT_EQ(other.Values().m_trustLevel, TrustLevel::NotPaired);
    // The update ends at opening the device, before a handshake. The text therefore names
    // idevice_new and not ideviceinfo.
    EXPECT_EQ(other.Values().m_lastError, "idevice_new returned NO_DEVICE");
    EXPECT_NE(other.Values().m_currentTime, api::BatteryValues::WallTime{});
}

// InitiatePairing takes true to pair and false to unpair. The test walks through success, a
// refusal by the device, a lockdown connection that fails and a device that is absent, and finally
// compares what reached the backend.
TEST_F(AppleSource, PairingAndUnpairing) {
    Device(FullDevice());
    EXPECT_TRUE(m_phone.IsPairingSupported());
    EXPECT_TRUE(m_phone.InitiatePairing(true));
    // A successful pair call gives Pending and not Paired. Elsewhere in these tests Paired is what
    // a Query finds after its handshake.
    EXPECT_EQ(m_phone.Values().m_trustLevel, TrustLevel::Pending);
    EXPECT_TRUE(m_phone.InitiatePairing(false));
    EXPECT_EQ(m_phone.Values().m_trustLevel, TrustLevel::NotPaired);
    Device(Dict({{"Pair", Error(LOCKDOWN_E_PASSWORD_PROTECTED)}}));
    EXPECT_FALSE(m_phone.InitiatePairing(true));
    EXPECT_EQ(m_phone.Values().m_trustLevel, TrustLevel::Failed);
    EXPECT_EQ(m_phone.Values().m_lastError, "pair failed with PASSWORD_PROTECTED");
    // The Pair error merged in above is still there but does not matter, because the connection
    // now fails before a request can be made.
    Device(Dict({{"Lockdown", Error(LOCKDOWN_E_MUX_ERROR)}}));
    EXPECT_FALSE(m_phone.InitiatePairing(false));
    EXPECT_EQ(m_phone.Values().m_lastError, "unpair failed with MUX_ERROR");
    api::BatteryDataApple absent("NOPHONE", m_backend);
    EXPECT_FALSE(absent.InitiatePairing(true));
    EXPECT_EQ(absent.Values().m_lastError, "pair failed with device error: NO_DEVICE");
    // Five calls were made and three requests are recorded. The refused pair reached the device
    // and counts; the unpair without a connection and the pair of the absent phone did not get
    // that far.
    EXPECT_EQ(m_backend->Requests(),
              (std::vector<std::string>{"pair 00008030-001A2D8C3C38802E", "unpair 00008030-001A2D8C3C38802E",
                                        "pair 00008030-001A2D8C3C38802E"}));
}

// A backend whose pairing waits until the test lets it go.
class SlowPairing : public api::SimulatedAppleBackend {
public:
    // Runs on the pairing thread: it first reports that it was entered, then blocks until
    // released. A promise can be set once, so one backend serves a single Pair call and a second
    // would throw.
    lockdownd_error_t Pair(Lockdown& client) override {
        m_entered.set_value();
        m_release.get_future().wait();
        return SimulatedAppleBackend::Pair(client);
    }
    // Set by the pairing thread and awaited by the test, while m_release goes the other way.
    std::promise<void> m_entered;
    std::promise<void> m_release;
};

TEST_F(AppleSource, ASecondPairingWhileOneRunsIsRefused) {
    auto backend = std::make_shared<SlowPairing>();
    // Calling Change with a function that does nothing is enough for the device to exist under
    // this id.
    backend->Change(kUdid, [](plist_t) {});
    api::BatteryDataApple phone(kUsbSerial, backend);
    // The launch policy is needed: a deferred call would not start before get(), and the wait on
    // the next line would never end.
    auto first = std::async(std::launch::async, [&] { return phone.InitiatePairing(true); });
    backend->m_entered.get_future().wait();
    // Only an EXPECT will do before the release. An ASSERT would return early, and the destructor
    // of the future would then wait for a pairing that nobody lets go.
    EXPECT_FALSE(phone.InitiatePairing(false));
    EXPECT_EQ(phone.Values().m_lastError, "Pairing already in progress");
    // Has to come before first.get(), which waits for the thread that is held in Pair.
    backend->m_release.set_value();
    EXPECT_TRUE(first.get());
    // The first one's flag was left alone, and is cleared now.
    EXPECT_EQ(phone.Values().m_trustLevel, TrustLevel::Pending);
    backend->Change(kUdid, [](plist_t device) { plist_dict_remove_item(device, "Handshake"); });
    EXPECT_TRUE(phone.InitiatePairing(false));
}

// A reboot opens the device, the relay service and the client, and then sends the restart. Each
// merge clears the failure of one step and sets that of the next, so the texts prove the order as
// well as the wording.
TEST_F(AppleSource, RebootThroughTheDiagnosticsRelay) {
    std::string error;
    api::BatteryDataApple absent("NOPHONE", m_backend);
    EXPECT_FALSE(absent.RebootDevice(error));
    EXPECT_EQ(error, "Could not open device for rebooting (NO_DEVICE)");
    Device(Dict({{"Handshake", Error(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING)}}));
    EXPECT_FALSE(m_phone.RebootDevice(error));
    EXPECT_EQ(error, "Could not open diagnostics relay (PAIRING_DIALOG_RESPONSE_PENDING)");
    Device(Dict({{"Handshake", Uint(0)}, {"Relay", Error(DIAGNOSTICS_RELAY_E_MUX_ERROR)}}));
    EXPECT_FALSE(m_phone.RebootDevice(error));
    EXPECT_EQ(error, "Could not open client (DIAGNOSTICS_RELAY_E_MUX_ERROR)");
    Device(Dict({{"Relay", Uint(0)}, {"Restart", Error(DIAGNOSTICS_RELAY_E_UNKNOWN_REQUEST)}}));
    EXPECT_FALSE(m_phone.RebootDevice(error));
    EXPECT_EQ(error, "Could not reboot device (DIAGNOSTICS_RELAY_E_UNKNOWN_REQUEST)");
    Device(Dict({{"Restart", Uint(0)}}));
    // Emptied because the last failure left its text here; the check below then shows that a
    // successful reboot adds none.
    error.clear();
    EXPECT_TRUE(m_phone.RebootDevice(error));
    EXPECT_EQ(error, "");
}

// Lockdown and device codes lose their library prefix in the text, diagnostics codes keep it,
// except for success. Numbers outside the known codes give a question mark, both below and above
// the range, as a cast can bring in whatever the library returned.
TEST(ApplePlist, TextsOfTheLibrariesCodes) {
    EXPECT_EQ(api::GetLockdownErrorMessage(LOCKDOWN_E_MC_CHALLENGE_REQUIRED), "MC_CHALLENGE_REQUIRED");
    EXPECT_EQ(api::GetLockdownErrorMessage(static_cast<lockdownd_error_t>(-40)), "?");
    EXPECT_EQ(api::GetLockdownErrorMessage(static_cast<lockdownd_error_t>(1)), "?");
    EXPECT_EQ(api::GetDeviceErrorMessage(IDEVICE_E_TIMEOUT), "TIMEOUT");
    EXPECT_EQ(api::GetDeviceErrorMessage(static_cast<idevice_error_t>(-5)), "?");
    EXPECT_EQ(api::GetDiagnosticsErrorMessage(DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR), "DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR");
    EXPECT_EQ(api::GetDiagnosticsErrorMessage(DIAGNOSTICS_RELAY_E_SUCCESS), "SUCCESS");
    EXPECT_EQ(api::plist_type_name(PLIST_UID), "UID");
    EXPECT_EQ(api::plist_type_name(static_cast<plist_type>(40)), "?");
}

TEST(ApplePlist, ValuesByTypeWithOptionalKeysSilent) {
    api::PlistPtr dict(Dict({{"Name", Str("x")}, {"Count", Uint(3)}, {"On", Bool(true)}}));
    std::string errors;
    std::string text = "old";
    // A missing optional key empties the target, so an old value cannot pass for a new one. The
    // code still says MISSING_KEY, although nothing is added to the errors.
    EXPECT_EQ(api::GetPListValue(text, dict.get(), "Missing", true, errors).m_code, LOCKDOWN_E_MISSING_KEY);
    EXPECT_EQ(text, "");
    EXPECT_EQ(errors, "");
    text = "kept";
    const auto result = api::GetPListValue(text, dict.get(), "Count", false, errors);
    EXPECT_EQ(result.m_code, LOCKDOWN_E_PLIST_ERROR);
    EXPECT_EQ(result.message(), "PLIST_ERROR");
    // A value of the wrong type leaves the target alone, unlike the missing key above.
    EXPECT_EQ(text, "kept");
    std::uint64_t count = 0;
    bool on = false;
    EXPECT_EQ(api::GetPListValue(count, dict.get(), "Count", false, errors).m_code, LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(api::GetPListValue(on, dict.get(), "On", false, errors).m_code, LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(api::GetPListValue(on, dict.get(), "Name", false, errors).m_code, LOCKDOWN_E_PLIST_ERROR);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(on);
    // The string collects the messages of several calls and puts the comma in itself. The optional
    // key that was missing has left no trace.
    EXPECT_EQ(errors,
              "Could not fetch Count: Type mismatch (wanted String, found UInt), "
              "Could not fetch Name: Type mismatch (wanted Boolean, found String)");
    // Without a dictionary the key counts as missing, so callers need not check for an answer
    // first.
    EXPECT_EQ(api::GetPListValue(count, nullptr, "Count", false, errors).m_code, LOCKDOWN_E_MISSING_KEY);
}

TEST(ApplePlist, TextsWithAZeroByteInsideAreReadUpToIt) {
    // As the library hands a device's answer over: parsed, then copied.
    const char xml[] = "<plist><dict><key>Name</key><string>iPhon\x01\x00\x31\x31</string>"
                       "<key>Own</key><string>\xC3\x85sa\xE2\x80\x99s iPhone</string></dict></plist>";
    plist_t parsed = nullptr;
    // The length comes from the array, less its terminator, because strlen would stop at the zero
    // byte in the middle and pass on a torn document.
    plist_from_xml(xml, sizeof xml - 1, &parsed);
    ASSERT_TRUE(parsed);
    const api::PlistPtr original(parsed);
    // The values are read from the copy, since copying is the step at which bytes behind the zero
    // could get lost or stay. Each PlistPtr owns its own tree.
    const api::PlistPtr copy(plist_copy(parsed));
    std::string errors;
    std::string text;
    EXPECT_EQ(api::GetPListValue(text, copy.get(), "Name", false, errors).m_code, LOCKDOWN_E_SUCCESS);
    // The control character before the zero is kept; the two digits after it are dropped.
    EXPECT_EQ(text, "iPhon\x01");
    EXPECT_EQ(api::GetPListValue(text, copy.get(), "Own", false, errors).m_code, LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(text, "\xC3\x85sa\xE2\x80\x99s iPhone");
    const api::PlistPtr long_(Dict({{"Long", Str(std::string(5000, 'x'))}}));
    api::GetPListValue(text, long_.get(), "Long", false, errors);
    // Texts are cut at 1024 bytes, here from 5000, without an error being reported.
    EXPECT_EQ(text, std::string(1024, 'x'));
    EXPECT_EQ(errors, "");
}

// FromFile returns no backend on failure and puts the reason in error. The files fail one after
// another: it is absent, its top level is an array, a device is a string, and it is one byte over
// the size limit.
TEST(SimulatedApple, DevicesComeFromAPropertyListFile) {
    TempFolder folder;
    std::string error;
    EXPECT_FALSE(api::SimulatedAppleBackend::FromFile(folder / "none.plist", error));
    EXPECT_FALSE(error.empty());
    folder.Write("list.plist", "<plist><array/></plist>");
    EXPECT_FALSE(api::SimulatedAppleBackend::FromFile(folder / "list.plist", error));
    EXPECT_EQ(error, "not a property-list dictionary");
    folder.Write("bad.plist", "<plist><dict><key>A</key><string>x</string></dict></plist>");
    EXPECT_FALSE(api::SimulatedAppleBackend::FromFile(folder / "bad.plist", error));
    EXPECT_EQ(error, "a device is not a dictionary");
    folder.Write("big.plist", std::string(api::SimulatedAppleBackend::kMaxFileSize + 1, ' '));
    EXPECT_FALSE(api::SimulatedAppleBackend::FromFile(folder / "big.plist", error));
    EXPECT_EQ(error, "larger than 1048576 bytes");

    folder.Write("phones.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>00008030-001A2D8C3C38802E</key><dict>
<key>Values</key><dict><key>com.apple.mobile.battery</key><dict>
<key>BatteryCurrentCapacity</key><integer>64</integer></dict></dict>
<key>Relay</key><integer>-3</integer></dict></dict></plist>)");
    // A file describes a device in the same form as the dictionaries built above. The plain
    // integer -3 under Relay acts as an error code, just as Error() does.
    const auto backend = api::SimulatedAppleBackend::FromFile(folder / "phones.plist", error);
    ASSERT_TRUE(backend) << error;
    api::BatteryDataApple phone(kUsbSerial, backend);
    // The level was read, so the update succeeds although the relay failed.
    EXPECT_TRUE(phone.Query());
    EXPECT_EQ(phone.Values().m_currentLevel, 64);
    EXPECT_EQ(phone.Values().m_lastError, "Could not fetch diagnostic info: DIAGNOSTICS_RELAY_E_MUX_ERROR");
}

TEST(LibIMobileDevice, WithoutTheDeviceServiceNoDeviceIsFound) {
    // A device service of our own naming that does not exist, whatever this machine runs.
    TempFolder folder;
    // The socket would lie in a fresh folder where nothing creates it, so connecting has to fail.
    const std::string address = "UNIX:" + (folder / "usbmuxd").string();
    ::setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
    // Created after the variable is set, so that the library cannot reach a device service that
    // runs on this machine. The texts expected below are the same as those from the simulated
    // backend.
    auto backend = api::AppleDeviceBackend::CreateLibIMobileDevice();
    api::BatteryDataApple phone(kUsbSerial, backend);
    EXPECT_FALSE(phone.Query());
    EXPECT_EQ(phone.Values().m_trustLevel, TrustLevel::NotPaired);
    EXPECT_EQ(phone.Values().m_lastError, "idevice_new returned NO_DEVICE");
    std::string error;
    EXPECT_FALSE(phone.RebootDevice(error));
    EXPECT_EQ(error, "Could not open device for rebooting (NO_DEVICE)");
    EXPECT_FALSE(phone.InitiatePairing(true));
    EXPECT_EQ(phone.Values().m_lastError, "pair failed with device error: NO_DEVICE");
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

}  // namespace
}  // namespace qdrm::test
