// Phones on the ports of simulated hubs, as clients of the real service see them: an
// Android phone behind a fake adb server in this test, an iPhone among the simulated
// Apple devices; their batteries in the port entries and the USB tree, the monitor's
// options and pairing; and a stop while the adb server hangs.
#include <chrono>
#include <string>
#include <vector>

#include "CoreShutdownLines.h"
#include "FakeAdbServer.h"
#include "JsonRpcOverHttp.h"
#include "RackService.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

using namespace std::chrono_literals;

// The fake adb server's device list and the simulated USB attach both use this serial number,
// which is how a phone on a port is matched to its adb entry.
constexpr const char* kAndroid = "R58M12ABCDE";
// Written without the hyphen, as the attach command, the USB tree and the pairing call use it; the
// plist key and the service's log have a hyphen after the eighth digit.
constexpr const char* kApple = "00008030001A2D8C3C38802E";

// QDRM_BATTERY_FIXTURES has to be a string literal, since it is joined to "/android/" at compile
// time.
std::string Recorded(const char* name) {
    return TempFolder::Read(std::string(QDRM_BATTERY_FIXTURES "/android/") + name);
}

// Shared setup for phones on one eight-port hub. The fake adb server and the plist of Apple
// devices are ready before the service starts, and tests then attach phones and read them back
// over JSON-RPC.
class BatteryService : public RackService {
protected:
    BatteryService() {
        m_hubs = 1;
        m_portsPerHub = 8;
    }
    void SetUp() override {
        // Replies, settings and environment all come before RackService::SetUp, because the
        // service is already logging when that returns and should meet them from its first pass
        // on.
        m_adb.On("host:devices", {FakeAdbServer::Okay(std::string(kAndroid) + "\tdevice\n")});
        m_adb.AddDevice(kAndroid);
        m_adb.Shell(kAndroid, "dumpsys battery", Recorded("dumpsys-battery.txt"));
        m_adb.Shell(kAndroid, "getprop", Recorded("getprop.txt"));
        m_adb.Shell(kAndroid, "dumpsys bluetooth_manager | grep \"name:\"", Recorded("bluetooth.txt"));
        m_adb.Shell(kAndroid, "dumpsys batterystats --charged | grep \"battery capacity:\"",
                    Recorded("batterystats.txt"));
        // The fake server's port is known only at run time, so the JSON is put together around it:
        // with port 40123 the value ends in :40123 and the last piece closes the string and the
        // object.
        m_settings = R"({"battery-adb-server": "127.0.0.1:)" + std::to_string(m_adb.Port()) + R"("})";
        // The plist is written here and not in the constructor, so a derived fixture can still
        // alter m_applePhones in its own constructor.
        m_environment = {"QUENDARIUM_APPLE_FIXTURE=" + m_folder.Write("phones.plist", m_applePhones).string()};
        RackService::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the setup would go on with no running service.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    }

    // The reply to one request over HTTP, as a document.
    rapidjson::Document Call(const std::string& method, const std::string& params) {
        return JsonRpcCall(m_port, method, params);
    }
    // Gives the result or, when there is none, the error as compact JSON text, so one string
    // comparison covers success and refusal. Strings keep their quotes in it.
    std::string Result(const std::string& method, const std::string& params) {
        const rapidjson::Document reply = Call(method, params);
        if (!reply.IsObject()) return "<no answer>";
        return json::ToString(reply.HasMember("result") ? reply["result"] : reply["error"], false);
    }
    // Keeps the order in which the members stand in the reply, so comparing with a list checks
    // their order as well as their presence. Anything but an object gives an empty list.
    static std::vector<std::string> Names(const rapidjson::Value& object) {
        std::vector<std::string> names;
        if (object.IsObject())
            for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
        return names;
    }
    // The port entry, once the hub reports its phone with a battery read at `level`.
    rapidjson::Document PortWithBattery(int port, int level) {
        // Declared outside the wait so that the last reply is returned even when time runs out;
        // callers check it for a result and can print what came instead.
        rapidjson::Document entry;
        Eventually([&] {
            entry = Call("qdrm_connection_get", R"(["SIM00001", "PortInfo.)" + std::to_string(port) + R"("])");
            // Each member is looked for before it is read, as RapidJSON asserts on a missing one,
            // and early replies may have no battery or no level yet.
            return entry.IsObject() && entry.HasMember("result") && entry["result"].HasMember("Battery") &&
                   entry["result"]["Battery"].HasMember("CurrentLevel") &&
                   entry["result"]["Battery"]["CurrentLevel"].GetInt() == level;
        });
        return entry;
    }
    // A device of the USB tree (depth first) with this serial number.
    static const rapidjson::Value* Find(const rapidjson::Value& node, const char* serial) {
        // The returned pointer leads into the searched document and is valid only as long as that
        // document lives.
        if (node.IsObject() && node.HasMember("SerialNumber") && node["SerialNumber"] == serial) return &node;
        // Handles both shapes in the tree: a list of devices is walked itself, a device through
        // its "children". Any other value has nothing below it and ends this branch.
        const rapidjson::Value* children = node.IsArray()                                  ? &node
                                           : node.IsObject() && node.HasMember("children") ? &node["children"]
                                                                                           : nullptr;
        if (children && children->IsArray())
            for (const auto& child : children->GetArray())
                if (const auto* found = Find(child, serial)) return found;
        return nullptr;
    }

    // The expected values of the Apple tests come from here, so a number changed in this text has
    // to be changed there too: level 64, capacities 2815 of 3110, and the names.
    static constexpr const char* kApplePhones = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>00008030-001A2D8C3C38802E</key><dict>
<key>Values</key><dict>
  <key>com.apple.mobile.battery</key><dict><key>BatteryCurrentCapacity</key><integer>64</integer>
    <key>BatteryIsCharging</key><false/><key>FullyCharged</key><false/></dict>
  <key></key><dict><key>DeviceName</key><string>Lab iPhone 3</string><key>SerialNumber</key><string>F17XK2ABCDEF</string>
    <key>DeviceColor</key><string>1</string><key>ProductVersion</key><string>17.1.2</string>
    <key>WiFiAddress</key><string>a4:50:46:3c:12:9e</string><key>ProductType</key><string>iPhone12,1</string>
    <key>ProductName</key><string>iPhone OS</string><key>UniqueChipID</key><integer>7368484412145710</integer></dict>
</dict>
<key>IORegistry</key><dict><key>AppleARMPMUCharger</key><dict><key>IORegistry</key><dict>
  <key>BatteryData</key><dict><key>DesignCapacity</key><integer>3110</integer><key>FullAvailableCapacity</key><integer>2815</integer></dict>
  <key>Temperature</key><integer>2950</integer></dict></dict></dict>
<key>MobileGestalt</key><dict><key>MobileGestalt</key><dict><key>marketing-name</key><string>iPhone 11</string></dict></dict>
</dict></dict></plist>)";

    FakeAdbServer m_adb;
    // The simulated Apple devices.
    std::string m_applePhones = kApplePhones;
};

TEST_F(BatteryService, PhonesOnHubPortsShowTheirBatteriesInPortEntriesAndTheUSBTree) {
    // The product name comes last in the command and may hold spaces, as "Pixel 7" does.
    ASSERT_EQ(Tell(std::string("attach 1 3 android 18d1 4ee7 ") + kAndroid + " Pixel 7"), "ok");
    ASSERT_EQ(Tell(std::string("attach 1 5 apple 05ac 12a8 ") + kApple + " iPhone"), "ok");

    const rapidjson::Document android = PortWithBattery(3, 85);
    ASSERT_TRUE(android.IsObject() && android.HasMember("result")) << json::ToString(android, false);
    const rapidjson::Value& port3 = android["result"];
    // The full list in its order: a member added, dropped or moved in the battery object fails
    // here.
    EXPECT_EQ(Names(port3["Battery"]),
              (std::vector<std::string>{"DataSource", "TrustLevel", "PairingSupported", "CurrentLevel", "CurrentTime",
                                        "StartingLevel", "StartingTime", "CapacityNew", "Capacity", "ChargingStatus",
                                        "Health", "HealthPercent", "Temperature"}))
        << json::ToString(port3, false);
    EXPECT_EQ(json::ToString(port3["Battery"]["DataSource"], false), R"("adb")");
    EXPECT_EQ(json::ToString(port3["Battery"]["ChargingStatus"], false), R"("charging")");
    EXPECT_EQ(port3["Battery"]["HealthPercent"].GetInt(), 93);
    // Comparing a double exactly works because 30.5 has an exact binary form.
    EXPECT_EQ(port3["Battery"]["Temperature"].GetDouble(), 30.5);
    EXPECT_STREQ(port3["PhoneSerialNumber"].GetString(), "R58M12ABCDE");
    // Differs from the "Pixel 7" of the attach command, so the identity has to come from the
    // phone's own replies and not from its USB name.
    EXPECT_STREQ(port3["PhoneIdentity"].GetString(), "Lab Pixel 12");
    EXPECT_STREQ(port3["DeviceType"].GetString(), "Android");

    const rapidjson::Document apple = PortWithBattery(5, 64);
    ASSERT_TRUE(apple.IsObject() && apple.HasMember("result")) << json::ToString(apple, false);
    const rapidjson::Value& port5 = apple["result"];
    const std::string battery5 = json::ToString(port5["Battery"], false);
    // Only the beginning is compared as text; the closing comma shows that more members follow the
    // level, and some of those are checked one by one below.
    EXPECT_TRUE(battery5.starts_with(
        R"({"DataSource":"imobiledevice","TrustLevel":"paired","PairingSupported":true,"CurrentLevel":64,)"))
        << battery5;
    // 2815 of 3110 is 90.5 percent; the expected 90 is the fraction cut off, where rounding would
    // give 91.
    EXPECT_EQ(port5["Battery"]["HealthPercent"].GetInt(), 90);
    // The plist has both BatteryIsCharging and FullyCharged false, which leaves this state.
    EXPECT_EQ(json::ToString(port5["Battery"]["ChargingStatus"], false), R"("not-charging")");
    // This is the plist's marketing-name; its ProductType, "iPhone12,1", is a different text.
    EXPECT_STREQ(port5["PhoneModel"].GetString(), "iPhone 11");
    // The number needs more than 32 bits, so it is read as a 64-bit value.
    EXPECT_EQ(port5["ECID"].GetUint64(), 7368484412145710u);

    // The same in the USB tree, and alone under the port's battery key.
    const rapidjson::Document tree = Call("qdrm_get_usbtree", "[]");
    ASSERT_TRUE(tree.IsObject() && tree.HasMember("result"));
    const rapidjson::Value* phone = Find(tree["result"], kApple);
    ASSERT_TRUE(phone) << json::ToString(tree, false);
    // Whole objects are compared, times included, so both calls have to see the same battery read.
    EXPECT_EQ(json::ToString((*phone)["Battery"], false), json::ToString(port5["Battery"], false));
    EXPECT_STREQ((*phone)["PhoneIdentity"].GetString(), "Lab iPhone 3");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "Port.3.Battery"])"),
              json::ToString(port3["Battery"], false));
}

TEST_F(BatteryService, OptionsAndPairingGoThroughTheMonitor) {
    // The value before any change is 60; the parameter here is a bare JSON string, while the set
    // call takes an object.
    EXPECT_EQ(Result("qdrm_config_get", R"("battery-update-frequency-seconds")"), "60");
    EXPECT_EQ(Result("qdrm_config_set", R"({"battery-update-frequency-seconds":5})"), "true");
    EXPECT_EQ(Result("qdrm_config_get", R"("battery-update-frequency-seconds")"), "5");
    // Reading the option back shows only that it was stored; this line shows that the monitor took
    // it over.
    EXPECT_TRUE(LogShows("BatteryMonitor update frequency set to 5 seconds"));

    // Pairing looks the phone up by serial number and refuses an unknown one, as the last call of
    // this test shows, so the phone is attached and read first.
    ASSERT_EQ(Tell(std::string("attach 1 5 apple 05ac 12a8 ") + kApple + " iPhone"), "ok");
    ASSERT_TRUE(PortWithBattery(5, 64).IsObject());
    EXPECT_EQ(Result("qdrm_pair_device", std::string(R"([")") + kApple + R"("])"), "true");
    EXPECT_TRUE(LogShows("Simulated Apple device 00008030-001A2D8C3C38802E: pair"));
    // The phone now asks its user to trust this computer.
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "Port.5.Battery"])"),
              R"({"DataSource":"imobiledevice","TrustLevel":"pending","PairingSupported":true})");
    // -32602 is JSON-RPC's code for invalid parameters.
    EXPECT_EQ(Result("qdrm_pair_device", R"(["NOPHONE"])"),
              R"({"code":-32602,"message":"No device found matching the serial number"})");
}

// The monitor's own lines too.
class BatteryServiceLog : public BatteryService {
protected:
    // Appends to the sections the base classes chose, so their lines stay in the log.
    BatteryServiceLog() { m_logSections += "api.battery\n"; }
};

// A phone whose getprop prints a serial number of 200 KB: its update ends as ever, what
// the other lines say is read, and the pass plans the next one a period later.
TEST_F(BatteryServiceLog, AHugePropertyNeitherEndsTheUpdateNorHastensTheNextPass) {
    // Takes the place of the recorded getprop reply before the phone is attached. The huge line
    // stands first, so the version and model are found only if reading goes on past it.
    m_adb.Shell(kAndroid, "getprop",
                "[ro.serialno]: [" + std::string(200'000, 'A') + "]\n[ro.build.version.release]: [13]\n" +
                    "[ro.build.version.sdk]: [33]\n[ro.product.model]: [Pixel 7]\n");
    // With an hour between passes, a second pass during the test can only be one that came too
    // early.
    ASSERT_EQ(Result("qdrm_config_set", R"({"battery-update-frequency-seconds":3600})"), "true");
    ASSERT_EQ(Tell(std::string("attach 1 3 android 18d1 4ee7 ") + kAndroid + " Pixel 7"), "ok");
    const rapidjson::Document entry = PortWithBattery(3, 85);
    ASSERT_TRUE(entry.IsObject() && entry.HasMember("result") && entry["result"].HasMember("Battery"))
        << "no battery read: " << json::ToString(entry, false) << "\n" << Log();
    const rapidjson::Value& phone = entry["result"];
    const auto text = [&phone](const char* name) {
        return phone.HasMember(name) && phone[name].IsString() ? std::string(phone[name].GetString()) : "<none>";
    };
    // Put together from two getprop lines, release 13 and sdk 33.
    EXPECT_EQ(text("PhoneSoftwareVersion"), "Android 13, API level 33");
    EXPECT_EQ(text("PhoneProductType"), "Pixel 7");
    // The oversized serial number is left out altogether, not cut short.
    EXPECT_EQ(text("PhoneSerialNumber"), "<none>");

    ASSERT_TRUE(LogShows("BatteryMonitor: Next update in ")) << Log();
    const std::string log = Log();
    const std::vector<std::string> planned = CoreLines(log, "BatteryMonitor: Next update in ");
    ASSERT_FALSE(planned.empty());
    // 3600 seconds less the moment already gone is just under an hour, hence "59m"; a hastened
    // pass would show a shorter time.
    EXPECT_TRUE(planned.front().starts_with("BatteryMonitor: Next update in 59m")) << planned.front();
    EXPECT_EQ(Count(log, "Updating battery data - START"), 1u) << log;
    EXPECT_EQ(log.find("*** FATAL ***"), std::string::npos) << log;
}

// An iPhone whose battery level is out of range from the first read on.
class BrokenApplePhone : public BatteryService {
protected:
    // Runs after the base has filled m_applePhones and before SetUp writes it to disk. The
    // searched text must occur in the plist, as replace throws when find returns npos.
    BrokenApplePhone() {
        const std::string good = "<integer>64</integer>";
        // 99999999999 is beyond the largest 32-bit integer, 2147483647.
        m_applePhones.replace(m_applePhones.find(good), good.size(), "<integer>99999999999</integer>");
    }
};

TEST_F(BrokenApplePhone, ItsPortShowsTheBatteryError) {
    ASSERT_EQ(Tell(std::string("attach 1 5 apple 05ac 12a8 ") + kApple + " iPhone"), "ok");
    std::string battery;
    // Polls for the error itself, since PortWithBattery waits for a level that this phone never
    // delivers. The last answer stays in battery for the failure messages.
    EXPECT_TRUE(Eventually([&] {
        battery = Result("qdrm_connection_get", R"(["SIM00001", "Port.5.Battery"])");
        return battery.find("LastError") != std::string::npos;
    })) << battery;
    EXPECT_NE(battery.find(R"("LastError":"narrowing_error")"), std::string::npos) << battery;
    // The source is still named beside the error, so a client can tell which reader failed.
    EXPECT_NE(battery.find(R"("DataSource":"imobiledevice")"), std::string::npos) << battery;
}

TEST_F(BatteryService, AStopEndsInTimeWhileTheAdbServerAcceptsAndNeverAnswers) {
    // Set only now, after SetUp, so the service started against a server that still answered.
    m_adb.SetHung(true);
    ASSERT_EQ(Tell(std::string("attach 1 3 android 18d1 4ee7 ") + kAndroid + " Pixel 7"), "ok");
    // The monitor is waiting for the server now.
    ASSERT_TRUE(Eventually([&] { return m_adb.Count("host:devices") > 0; }));
    const auto start = std::chrono::steady_clock::now();
    m_service->Signal(SIGTERM);
    // Waits longer than the 25 s allowed below, so a stop that is somewhat slow fails on its
    // measured time and not on a missing exit status.
    EXPECT_EQ(ExitStatus(*m_service, 30s), 0) << m_service->Output();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 25s);
    std::printf("stopped %.1f s after SIGTERM with adb hung\n", std::chrono::duration<double>(took).count());
    // The process has already ended, so its object is released here before the fixture is torn
    // down.
    m_service.reset();
}

}  // namespace
}  // namespace qdrm::test
