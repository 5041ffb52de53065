// The methods that concern the service as a whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "JsonRpcTestSupport.h"
#include "TempFolder.h"
#include "BatteryMonitorBed.h"
#include "qdrmapi/core/Core.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/ValueCopy.h"

namespace {

using qdrm::http::JWTScopeType;
using qdrm::test::TempFolder;
namespace fs = std::filesystem;

// Sends the service-wide methods through the shared JSON-RPC fixture and compares the whole reply
// as text, or parses it where only some members matter. Derived fixtures add a battery monitor, a
// crash report folder or a settings folder; the two folders are reached through static settings
// that are emptied again after each test. Many tests build on state left by their earlier calls,
// such as option values, the notification mask or granted scopes, so their steps cannot be
// reordered freely. The last test ends a process and therefore runs its body in a child.
class ServiceMethods : public qdrm::test::JsonRpcTest {
protected:
    // Parses a reply; its "result" or "error" is then looked at.
    static rapidjson::Document Parsed(const std::string& reply) {
        rapidjson::Document document;
        // The failure is recorded with the reply as its text, but the document is returned all the
        // same; callers that index into it should check its type first.
        EXPECT_TRUE(qdrm::json::ParseJSONText(document, reply)) << reply;
        return document;
    }
    static std::vector<std::string> MemberNames(const rapidjson::Value& object) {
        std::vector<std::string> names;
        // RapidJSON keeps members in the order they were added, so the names can be compared as an
        // ordered list.
        for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
        return names;
    }
    // A token that grants only these scopes.
    void Grant(std::set<JWTScopeType> scopes) {
        // Replaces whatever was granted before and lasts for the rest of the test. An empty set is
        // a token that grants nothing, which differs from having no token.
        m_connection.m_tokened = true;
        m_connection.m_scopes = std::move(scopes);
    }
    static std::string Refusal(const char* method, const char* scope) {
        // The method named here can differ from the one called, as with qdrm_apiversion and [true]
        // below.
        return Error(-32600, std::string("You are not authorised to use this method ") + method + " : requires " + scope);
    }
};

TEST_F(ServiceMethods, DetailsListTheirMembersInOrder) {
    // The port expected in each host entry further down.
    qdrm::lib::Settings::m_apiPort = 43999;
    // The flag is static, so it is raised for this one call and lowered before the first ASSERT,
    // which could otherwise leave the test with it still set.
    qdrm::service::Service::m_isBundled = true;
    const rapidjson::Document details = Parsed(Call("qdrm_apidetails"));
    qdrm::service::Service::m_isBundled = false;
    // An ASSERT, because the lookups below need an object and should not run on an error reply.
    ASSERT_TRUE(details["result"].IsObject());
    const rapidjson::Value& result = details["result"];
    std::vector<std::string> expected{"version", "semver", "guid", "instance", "host", "commitid", "branch", "bundled",
                                      "capability", "notifications"};
    // This member may be missing, but if present it has to stand between "notifications" and
    // "logging".
    if (result.HasMember("install")) expected.push_back("install");
    for (const char* name : {"logging", "settings", "documentation", "cpu", "os"}) expected.push_back(name);
    EXPECT_EQ(MemberNames(result), expected);

    EXPECT_EQ(qdrm::json::ToString(result["version"], false), "[3,24,0,110]");
    // Carries the same numbers as the version array plus the branch: 3, 24, 0 and, after the plus
    // sign, 110.
    EXPECT_STREQ(result["semver"].GetString(), "3.24.0-beta+110");
    EXPECT_STREQ(result["branch"].GetString(), "beta");
    EXPECT_EQ(MemberNames(result["guid"]), (std::vector<std::string>{"id", "computerId"}));
    EXPECT_EQ(MemberNames(result["instance"]), (std::vector<std::string>{"started", "upTime"}));
    EXPECT_TRUE(result["instance"]["upTime"]["seconds"].IsInt64());
    EXPECT_EQ(qdrm::json::ToString(result["capability"], false), R"(["protobuf","crash-report","notification"])");
    // The order matters beyond this list: the masks expected in the subscription test match these
    // positions, with "usb-changed" as bit 0 and "dead-hub-changed" as bit 4.
    EXPECT_EQ(qdrm::json::ToString(result["notifications"], false),
              R"(["usb-changed","usb-device-attached","usb-device-detached","discover-changed","dead-hub-changed",)"
              R"("firmware-progress","rfid-received","rfid-removed","over-temperature","over-voltage",)"
              R"("under-voltage","certificate-changed"])");
    // The addresses depend on the machine, so only the form of each entry is checked, and an empty
    // list passes.
    for (const auto& host : result["host"].GetArray()) {
        EXPECT_TRUE(host["ip"].IsString());
        EXPECT_EQ(host["port"].GetUint(), 43999u);
        // An adapter of unknown type has to leave the member out instead of reporting "Unknown".
        if (host.HasMember("adapterType")) { EXPECT_STRNE(host["adapterType"].GetString(), "Unknown"); }
    }
    EXPECT_EQ(MemberNames(result["cpu"]), (std::vector<std::string>{"brand", "arch", "features", "cores"}));
    EXPECT_GE(result["cpu"]["cores"].GetUint(), 1u);

    // qdrm_apiversion with [true] answers the same, under the same scope.
    const rapidjson::Document viaVersion = Parsed(Call("qdrm_apiversion", "[true]"));
    // With the flag lowered "bundled" disappears: without "install", 15 names become 14.
    EXPECT_EQ(MemberNames(viaVersion["result"]).size(), expected.size() - 1);  // not bundled now
    Grant({});
    // The refusal names qdrm_apidetails although qdrm_apiversion was called, since [true] asks for
    // the details and falls under their scope.
    EXPECT_EQ(Call("qdrm_apiversion", "[true]"), Refusal("qdrm_apidetails", "API.Read"));
    // The short version stays available to a token without any scope.
    EXPECT_EQ(Call("qdrm_apiversion"), Result("[3,24]"));
}

// The real battery monitor, with simulated phones.
class BatteryMethods : public ServiceMethods {
protected:
    // The argument is a piece of JSON with the options the monitor starts with; the 4 is read back
    // by the first test below.
    qdrm::test::BatteryMonitorBed m_bed{R"("battery-update-concurrency": 4)"};
};

TEST_F(BatteryMethods, ConfigGetReadsAnOptionNamedAloneOrFirstInAList) {
    EXPECT_EQ(Call("qdrm_config_get", R"("battery-update-enabled")"), Result("true"));
    // Elements after the option's name are ignored, so the 5 neither changes the value nor causes
    // an error.
    EXPECT_EQ(Call("qdrm_config_get", R"(["battery-update-frequency-seconds", 5])"), Result("60"));
    EXPECT_EQ(Call("qdrm_config_get", R"(["battery-update-concurrency"])"), Result("4"));
    // An unknown name gets the same answer as parameters of the wrong form, so a caller cannot
    // tell the two apart.
    for (const char* params : {R"(["x"])", "[]", "null", "[5]", R"({"battery-update-enabled": 1})"})
        EXPECT_EQ(Call("qdrm_config_get", params), Error(-32602, "Invalid params")) << params;
    EXPECT_EQ(Call("qdrm_config_get"), Error(-32602, "Invalid params"));
}

TEST_F(BatteryMethods, ConfigSetReportsEveryOptionInOrderAndKeepsWhatItApplied) {
    // One bad option turns the whole reply into an error, yet the good one is still applied, as
    // the checks on the monitor show. The expected text holds a backslash and an n, because the
    // line break is escaped in the reply.
    EXPECT_EQ(Call("qdrm_config_set", R"({"battery-update-frequency-seconds": 0, "battery-update-enabled": false})"),
              Error(-32602, "battery-update-frequency-seconds: Option 'battery-update-frequency-seconds' expects a "
                            "positive integer value\\nbattery-update-enabled: OK"));
    auto& monitor = m_bed.Monitor();
    EXPECT_FALSE(monitor.GetOptionEnabled());
    EXPECT_EQ(monitor.GetOptionFrequency(), 60);

    // 2147483648 is one more than a signed 32-bit integer can hold (2147483647), so it must be
    // refused and not wrap to a negative number.
    EXPECT_EQ(Call("qdrm_config_set", R"({"battery-update-concurrency": 2147483648, "colour": "red", "": 5,)"
                                      R"( "battery-update-enabled": "yes"})"),
              Error(-32602, "battery-update-concurrency: Option 'battery-update-concurrency' expects a positive "
                            "integer value\\ncolour: Unknown option\\n5: Unknown option\\nbattery-update-enabled: "
                            "Option 'battery-update-enabled' expects a boolean value"));
    EXPECT_EQ(Call("qdrm_config_set", R"({"battery-update-concurrency": 8, "battery-update-frequency-seconds": 30})"),
              Result("true"));
    EXPECT_EQ(monitor.GetOptionConcurrency(), 8);
    EXPECT_EQ(monitor.GetOptionFrequency(), 30);
    // Saved with the settings, as the monitor reads them at the next start.
    auto& settings = qdrm::lib::Settings::CreateOnce();
    EXPECT_EQ(settings.Get("battery-update-concurrency")->GetInt(), 8);
    EXPECT_EQ(settings.Get("battery-update-frequency-seconds")->GetInt(), 30);
    // Still false from the first call: the later "yes" was refused and must not have touched it.
    EXPECT_FALSE(settings.Get("battery-update-enabled")->GetBool());
    for (const char* params : {"[]", R"("battery-update-enabled")", "null"})
        EXPECT_EQ(Call("qdrm_config_set", params), Error(-32602, "Unknown configuration")) << params;
    // An empty object names no option that could fail, so it succeeds; anything that is not an
    // object is refused above.
    EXPECT_EQ(Call("qdrm_config_set", "{}"), Result("true"));
}

// Uses the plain fixture, which starts no battery monitor.
TEST_F(ServiceMethods, BatteryOptionsWithoutABatteryMonitorAreNotReady) {
    EXPECT_EQ(Call("qdrm_config_get", R"("battery-update-enabled")"), Error(-10009, "System not ready. Try again"));
    // The value is judged before the monitor is looked for: 0 is reported as a bad value, while
    // the valid true gets as far as the missing monitor.
    EXPECT_EQ(Call("qdrm_config_set", R"({"battery-update-enabled": true, "battery-update-concurrency": 0})"),
              Error(-32602, "battery-update-enabled: The battery monitor is not running\\nbattery-update-concurrency: "
                            "Option 'battery-update-concurrency' expects a positive integer value"));
    EXPECT_EQ(Call("qdrm_pair_device", R"(["00008030-001A"])"),
              Error(-32602, "No device found matching the serial number"));
}

TEST_F(BatteryMethods, PairsPhonesThatCanBePaired) {
    // An iPhone the Apple library announces, and an Android phone the USB tree found
    // while no adb server answers; both have been looked at once.
    m_bed.ApplePhone("00008030-001A2D8C3C38802E", 50);
    // Announced with the dash in its identifier; the checks and calls below use the USB serial
    // number without it.
    m_bed.m_apple->Announce(IDEVICE_DEVICE_ADD, "00008030-001A2D8C3C38802E");
    qdrm::test::BatteryMonitorBed::Attach("R58M", qdrm::api::USBDeviceType::Android);
    // Both phones must have been updated before the calls, or the pairing answers would depend on
    // timing; without them the rest has no meaning, hence ASSERT.
    ASSERT_TRUE(qdrm::test::BatteryMonitorBed::Updated("00008030001A2D8C3C38802E"));
    ASSERT_TRUE(qdrm::test::BatteryMonitorBed::Updated("R58M"));
    const std::string usage =
        "Usage: qdrm_pair_device('DeviceSerialNumber') // Note that this is the USB Serial number (UDID for iPhone)";
    // A bare string is refused here, although qdrm_config_get accepts one.
    for (const char* params : {"[]", R"([""])", "[5]", R"("00008030-001A")", "null"})
        EXPECT_EQ(Call("qdrm_pair_device", params), Error(-32602, usage)) << params;
    EXPECT_EQ(Call("qdrm_pair_device", R"(["nobody"])"), Error(-32602, "No device found matching the serial number"));
    EXPECT_EQ(Call("qdrm_pair_device", R"(["R58M"])"), Error(-32602, "Pairing is not supported for this type of device"));
    // By the USB serial number, which differs from the library's name by its dash.
    EXPECT_EQ(Call("qdrm_pair_device", R"(["00008030-001A2D8C3C38802E"])"),
              Error(-32602, "No device found matching the serial number"));
    // A missing or null second argument means pair, while the string "yes" leads to an unpair, as
    // the recorded requests show.
    EXPECT_EQ(Call("qdrm_pair_device", R"(["00008030001A2D8C3C38802E"])"), Result("true"));
    EXPECT_EQ(Call("qdrm_pair_device", R"(["00008030001A2D8C3C38802E", null])"), Result("true"));
    EXPECT_EQ(Call("qdrm_pair_device", R"(["00008030001A2D8C3C38802E", "yes"])"), Result("true"));
    // Exactly three requests: the calls refused above must not have reached the library. The names
    // carry the dash again, so the serial number was matched back to the library's own name.
    EXPECT_EQ(m_bed.m_apple->Requests(),
              (std::vector<std::string>{"pair 00008030-001A2D8C3C38802E", "pair 00008030-001A2D8C3C38802E",
                                        "unpair 00008030-001A2D8C3C38802E"}));
    // Pairing changes what a phone trusts: reading is not enough.
    Grant({JWTScopeType("API.Read")});
    EXPECT_EQ(Call("qdrm_pair_device", R"(["00008030001A2D8C3C38802E"])"), Refusal("qdrm_pair_device", "API.Write"));
}

TEST_F(ServiceMethods, NotificationSubscriptionsReplaceEachOtherAndSwitchTheTimeOutOff) {
    EXPECT_EQ(Call("qdrm_notifications", R"(["all"])"), Result("true"));
    // 4095 is 2^12 - 1, one bit for each of the twelve notification names that the details list.
    EXPECT_EQ(m_api.GetNotificationMask(), 4095u);
    EXPECT_EQ(m_connection.m_timeoutSwitches, std::vector<bool>{false});
    EXPECT_EQ(m_connection.m_timerUpdates, 1);
    // The reply says whether the mask changed. The same subscription again changes nothing, so the
    // timer is not touched either.
    EXPECT_EQ(Call("qdrm_notifications", R"(["all"])"), Result("false"));
    EXPECT_EQ(m_connection.m_timerUpdates, 1);

    // Names are exact; other elements are ignored.
    EXPECT_EQ(Call("qdrm_notifications", R"(["USB-CHANGED", 2, {"a": 1}])"), Result("true"));
    EXPECT_EQ(m_api.GetNotificationMask(), 0u);
    // Bit 0 plus bit 4 gives 1 + 16 = 17; the unknown name adds nothing and is no error.
    EXPECT_EQ(Call("qdrm_notifications", R"(["usb-changed", "dead-hub-changed", "nothing"])"), Result("true"));
    EXPECT_EQ(m_api.GetNotificationMask(), 17u);
    // Leaving the parameters out works like an empty list and clears the mask; the null that
    // follows finds it at 0 already and so answers false.
    EXPECT_EQ(Call("qdrm_notifications"), Result("true"));
    EXPECT_EQ(m_api.GetNotificationMask(), 0u);
    EXPECT_EQ(Call("qdrm_notifications", "null"), Result("false"));
    // Unsubscribing does not switch the session's time-out on again.
    EXPECT_EQ(m_connection.m_timeoutSwitches, (std::vector<bool>{false, false}));
    EXPECT_EQ(Call("qdrm_notifications", R"("usb-changed")"),
              Error(-32602, "Usage: qdrm_notifications expects array of 0 or more strings"));
}

class CrashReports : public ServiceMethods {
protected:
    void SetUp() override { qdrm::lib::Settings::m_crashReportFolder = m_folder.Path(); }
    // The folder setting is static; left in place it would make later tests read, or even delete,
    // in this test's folder.
    void TearDown() override { qdrm::lib::Settings::m_crashReportFolder.clear(); }
    TempFolder m_folder;
};

TEST_F(CrashReports, AreReadAsBase64NamesAndContentsAndDeletedOnRequest) {
    // A folder without any entry gives 0, whereas one with entries but no report gives null at the
    // end of this test.
    EXPECT_EQ(Call("qdrm_crash_reports"), Result("0"));
    // The bytes 01 and ff cannot stand as they are in JSON text, which shows why the contents
    // travel as base64.
    m_folder.Write("one.crash", "stack\n\x01\xff");
    // An empty file is left out of the reply but is still deleted with the others; the subfolder
    // is neither listed nor removed.
    m_folder.Write("empty.crash", "");
    fs::create_directories(m_folder / "folder");
    const std::string one = qdrm::base64::Encode("one.crash");
    EXPECT_EQ(Call("qdrm_crash_reports", "[false]"),
              Result(R"({")" + one + R"(":")" + qdrm::base64::Encode("stack\n\x01\xff") + R"("})"));
    EXPECT_TRUE(fs::exists(m_folder / "one.crash"));

    // Deleting takes the administrator's scope.
    Grant({JWTScopeType("API.Read")});
    EXPECT_EQ(Call("qdrm_crash_reports", "[true]"), Refusal("qdrm_crash_reports", "API.Admin"));
    EXPECT_TRUE(fs::exists(m_folder / "one.crash"));
    Grant({JWTScopeType("API.Read"), JWTScopeType("API.Admin")});
    // The reply that deletes the reports still carries them, so the caller gets their contents a
    // last time.
    EXPECT_NE(Call("qdrm_crash_reports", "[true]").find(one), std::string::npos);
    EXPECT_FALSE(fs::exists(m_folder / "one.crash"));
    EXPECT_FALSE(fs::exists(m_folder / "empty.crash"));
    EXPECT_TRUE(fs::exists(m_folder / "folder"));
    // Entries remain, but none is a report.
    EXPECT_EQ(Call("qdrm_crash_reports"), Result("null"));
}

// With no folder configured an empty path could come to mean the current directory, so the test
// moves into a throwaway one holding a file that must survive.
TEST_F(ServiceMethods, CrashReportsWithoutACrashFolderTouchNothing) {
    TempFolder here;
    here.Write("precious.txt", "keep");
    const fs::path previous = fs::current_path();
    fs::current_path(here.Path());
    const std::string reply = Call("qdrm_crash_reports", "[true]");
    // The current directory belongs to the whole process. It is put back before the checks and
    // before the temporary folder goes out of scope.
    fs::current_path(previous);
    EXPECT_EQ(reply, Result("0"));
    EXPECT_TRUE(fs::exists(here / "precious.txt"));
}

class LoggingSections : public ServiceMethods {
protected:
    void SetUp() override { qdrm::lib::Settings::m_settingsPath = m_folder.Path(); }
    // The logger is shared by the whole program, so the time-out and the levels set by a test are
    // undone here for the tests that follow.
    void TearDown() override {
        auto* logger = qdrm::lib::logger::default_logger();
        logger->SetEnabledSectionsTimeout(0);
        logger->SetSectionLevels({{"*", qdrm::lib::logger::level::All}});
        qdrm::lib::Settings::m_settingsPath.clear();
    }
    TempFolder m_folder;
};

TEST_F(LoggingSections, SetEnablesExactlyTheSectionsAskedForAndGetListsThem) {
    auto* logger = qdrm::lib::logger::default_logger();
    // The answers are dropped; the calls are made so that the logger has met these three sections
    // before they are set and listed.
    for (const char* section : {"api.core", "lib.task", "api.client.getset"})
        logger->IsEnabled(qdrm::lib::logger::level::Debug, section);
    // Both "DEBUG" and true enable a section at DEBUG. "NONE" and the number 1 leave no line in
    // the file read below.
    EXPECT_EQ(Call("qdrm_logging_sections",
                   R"(["set", {"api.core": "DEBUG", "lib.task": "NONE", "api.client.getset": true, "x.y": 1}])"),
              Result("true"));
    std::string configuration;
    boost::system::error_code ec;
    ASSERT_TRUE(qdrm::lib::ReadFile(configuration, qdrm::lib::logger::Logger::GetLoggingConfigFilename(), ec));
    // Sorted by name and not in the order of the request: "api.client.getset" comes before
    // "api.core".
    EXPECT_EQ(configuration, "api.client.getset=DEBUG\napi.core=DEBUG\n");
    const rapidjson::Document listed = Parsed(Call("qdrm_logging_sections", R"(["get"])"));
    const rapidjson::Value& sections = listed["result"];
    EXPECT_TRUE(sections["api.core"].GetBool());
    EXPECT_TRUE(sections["api.client.getset"].GetBool());
    EXPECT_FALSE(sections["lib.task"].GetBool());
    const std::vector<std::string> names = MemberNames(sections);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // A name that could break the configuration's lines changes nothing.
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["set", {"a\nb": true}])"), Error(-10004, "Invalid argument"));
    // A missing object is a failed set with code -10004, while an unknown verb, including one in
    // capitals, counts as invalid parameters.
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["set"])"), Error(-10004, "Error setting value"));
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["SET", {}])"), Error(-32602, "Invalid params"));
    EXPECT_EQ(Call("qdrm_logging_sections", "[]"), Error(-32602, "Invalid params"));
    EXPECT_EQ(Call("qdrm_logging_sections", R"("get")"), Error(-32602, "Invalid params"));
}

TEST_F(LoggingSections, DurationSetsTheTimeOutOrReportsIt) {
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["duration", 600])"), Result("true"));
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["duration"])"), Result("600"));
    // A value that is not a number is not applied; the call then acts as a query and reports the
    // 600 set before.
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["duration", "10"])"), Result("600"));
}

TEST_F(LoggingSections, ChangingWhatIsLoggedTakesTheAdministratorsScope) {
    Grant({JWTScopeType("API.Read")});
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["set", {"api.core": true}])"),
              Refusal("qdrm_logging_sections", "API.Admin"));
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["duration", 60])"), Refusal("qdrm_logging_sections", "API.Admin"));
    // The refused set must not have written the configuration file.
    EXPECT_FALSE(fs::exists(qdrm::lib::logger::Logger::GetLoggingConfigFilename()));
    // Reading stays open to readers.
    EXPECT_EQ(Call("qdrm_logging_sections", R"(["duration"])"), Result("0"));
    EXPECT_NE(Call("qdrm_logging_sections", R"(["get"])").find(R"("result":{)"), std::string::npos);
}

// The call must be answered before the process ends, so the child checks the reply first and then
// waits for the shutdown to happen on another thread.
TEST_F(ServiceMethods, ExitAnswersAndThenEndsTheProcessWithStatusZeroThroughTheOrderedShutdown) {
    // In this style the child starts the test program afresh and runs this test up to the
    // statement, instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder settings;
    // Status 3 marks each way of missing the shutdown: Init failed, the reply was not true, or 30
    // seconds passed. Status 0 therefore means the exit came from the service. The empty pattern
    // accepts any error output.
    EXPECT_EXIT(
        {
            qdrm::lib::Settings::m_settingsPath = settings.Path();
            qdrm::api::Core& core = qdrm::api::Core::Create(2);
            core.m_endLoggingAtShutdown = false;
            if (core.Init(false, false, false, false) && Call("qdrm_exit") == Result("true")) {
                // The pool job ends the process; this thread only waits for that.
                std::this_thread::sleep_for(std::chrono::seconds(30));
            }
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
