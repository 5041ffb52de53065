// The get dictionary against a simulated hub: keys in any case, per-port keys only for
// the hub's ports, values from the hub's records and the listing of answerable keys.
#include <future>
#include <thread>

#include "DictionaryFixture.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;

class GetDictionary : public test::DictionaryFixture {};

TEST_F(GetDictionary, ReadsHubAndPortKeysInAnyCase) {
    OpenModel("Velquor8S");
    const std::string firmware = "\"" + m_sim.Model().m_firmware + "\"";
    EXPECT_EQ(Get("Firmware"), firmware);
    EXPECT_EQ(Get("FIRMWARE"), firmware);
    EXPECT_EQ(Get("nrOfPorts"), "8");
    EXPECT_EQ(Get("HardwareFlags"), "\"SLT\"");
    EXPECT_EQ(Get("Port.1.Mode"), "\"s\"");
    EXPECT_EQ(Get("port.1.vid"), "0");
    EXPECT_EQ(Get("Port.1.USBStrings"), "null");
    EXPECT_EQ(Get("FiveVoltRail_V"), "5.12");
    EXPECT_EQ(Get("Temperature_flags"), "\"\"");
    // Only ports 1 to 8 have keys; the lookup fails before any handler runs.
    EXPECT_EQ(Get("Port.0.Mode"), "-10003 ");
    EXPECT_EQ(Get("Port.99.Mode"), "-10003 ");
    // The "Port" of a profile key is read as written.
    EXPECT_EQ(Get("port.1.profiles"), "-10003 ");
    EXPECT_EQ(Get("FiveVoltRail2_V"), "-10003 ");
    EXPECT_EQ(Get("NoSuchKey"), "-10003 ");
}

TEST_F(GetDictionary, SumsAttachedPortsAndSendsProfileCommands) {
    OpenModel("Velquor8S");
    EXPECT_EQ(m_sim.Control("port 1 attach 1000"), "ok");
    EXPECT_EQ(m_sim.Control("port 3 attach 250"), "ok");
    ASSERT_TRUE(test::Eventually([&] { return Get("Attached") == "5"; }, 10s)) << Get("Attached");
    EXPECT_EQ(Get("TotalCurrent_mA"), "1250");
    // Without a voltage reading a port counts at 5 V.
    EXPECT_EQ(Get("TotalPower_W"), "6.25");
    const std::size_t from = Received().size();
    // The simulated hub knows no profile commands: the command is sent and fails.
    EXPECT_EQ(Get("Port.2.Profiles"), "-10006 ");
    EXPECT_EQ(test::WithoutOwnReads(Received(), from), std::vector<std::string>{"get_profiles 2"});
}

TEST_F(GetDictionary, ListsExactlyTheAnswerableKeysInOrder) {
    OpenModel("Velquor8S");
    std::vector<std::string> keys;
    ASSERT_TRUE(m_hub->GetDictionary().GetDictionary(keys).IsOk());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), LessIgnoringCase()));
    for (const char* key :
         {"Firmware", "Limits", "Port.1.Mode", "Port.8.USBStrings", "TwelveVoltRail_V", "InputRail_Limit_Max_V"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    // Keys whose reading fails now are left out.
    for (const char* key : {"Port.9.Mode", "Profile.6.enabled", "Port.1.Profiles", "FiveVoltRail2_Limit_Max_V"})
        EXPECT_EQ(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
}

// The keys a network thread may answer at once: those whose value the hub's records hold,
// the keys the JSON-RPC layer makes of several records among them (the gates and the port
// totals too). Keys that ask the hub or read beyond it go to the job pool.
TEST_F(GetDictionary, TellsWhichKeysTheHubsRecordsHold) {
    OpenModel("Velquor8S");
    // No key was read yet: the first question registers the keys from the hub's records.
    const struct {
        const char* key;
        bool held;
    } cases[] = {
        {"Port.1.Current_mA", true}, {"port.8.flashdrive", true}, {"PORT.3.USBStrings", true},
        {"Firmware", true},          {"nrOfPorts", true},         {"Uptime_sec", true},
        {"Limits", true},            {"Attached", true},          {"TotalCurrent_mA", true},
        {"TotalPower_W", true},      {"HardwareFlags", true},     {"HardwareInformation", true},
        {"FirmwareRequirements", false}, {"EndpointUsage", false}, {"Port.2.Profiles", false},
        {"FiveVoltRail_V", true},    {"Temperature_flags", true}, {"Port.99.Mode", false},
        {"NoSuchKey", false},        {"Health", true},            {"PORTSINFO", true},
        {"PortInfo.1", true},        {"Settings", true},          {"Gates", true},
        {"Port.all.LocationID", false}, {"Port.1.Battery", false},
    };
    for (const auto& c : cases) EXPECT_EQ(api::JsonRpcApi::ReadsHeldKey(*m_hub, c.key), c.held) << c.key;
}

// A setting waiting on the hub (one that answers after 3 s) keeps the settings table; the question of a held reading,
// the hub's first, registers the keys beside it, not after it.
TEST_F(GetDictionary, RegistersItsKeysWhileASettingWaitsOnTheHub) {
    OpenModel("Velquor8S");
    ASSERT_EQ(m_sim.Control("fault delay 3000 beep"), "ok");
    auto setting = std::async(std::launch::async, [&] { return Set("Beep", "10"); });
    ASSERT_TRUE(test::Eventually([&] { return test::Count(Received(), "beep 10") > 0; }, 10s));
    EXPECT_TRUE(m_hub->GetDictionary().HoldsReading("Port.1.Current_mA"));
    EXPECT_EQ(setting.wait_for(0s), std::future_status::timeout);
    setting.wait();  // it times out: the hub answers after the command's wait
}

// A read that registers the keys waits for the settings table while a setting waits on
// the hub, holding the keys meanwhile: the question gives up rather than wait, and once
// the setting ends the keys are registered and held readings known.
TEST_F(GetDictionary, GivesUpRatherThanWaitForAReadRegisteringTheKeys) {
    OpenModel("Velquor8S");
    ASSERT_EQ(m_sim.Control("fault delay 3000 beep"), "ok");
    auto setting = std::async(std::launch::async, [&] { return Set("Beep", "10"); });
    ASSERT_TRUE(test::Eventually([&] { return test::Count(Received(), "beep 10") > 0; }, 10s));
    auto read = std::async(std::launch::async, [&] { return Get("Port.1.Mode"); });
    std::this_thread::sleep_for(500ms);  // lets the read reach the settings table
    // Held or not (not while the read holds the keys), the answer comes before the setting ends.
    m_hub->GetDictionary().HoldsReading("Port.1.Current_mA");
    EXPECT_EQ(setting.wait_for(0s), std::future_status::timeout);
    setting.wait();  // it times out: the hub answers after the command's wait
    EXPECT_EQ(read.get(), "\"s\"");
    EXPECT_TRUE(m_hub->GetDictionary().HoldsReading("Port.1.Current_mA"));
}

TEST(DictionaryValues, RoundingAndFlagTexts) {
    EXPECT_EQ(api::RoundTwoDecimals(5.1349f), 5.13);
    EXPECT_EQ(api::RoundTwoDecimals(5.136f), 5.14);
    EXPECT_EQ(api::RoundTwoDecimals(4.996f), 5.0);
    EXPECT_EQ(api::RoundTwoDecimals(-3.454f), -3.44);
    const std::pair<int, const char*> flags[] = {{0, ""}, {1, "UV"}, {2, "OV"}, {3, "OV UV"}, {4, ""}};
    for (const auto& [bits, text] : flags) {
        std::string out;
        api::GetVoltageFlagsString(out, bits);
        EXPECT_EQ(out, text) << bits;
    }
}

}  // namespace
