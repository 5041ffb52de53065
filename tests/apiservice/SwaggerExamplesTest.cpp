/*
 * Runs SwaggerExamples against hubs, firmware, devices and a clock that the tests change after
 * construction, so each answer shows what the object reads at the time of the call. Filled sends a
 * whole template through Replace, while the other checks ask for single values. The chosen hub is
 * state kept inside the object, so the order in which a test asks for firmware, hub and port
 * matters. SwaggerFile::ReplaceAll is checked alone at the end, by counting how often it asks for
 * a value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "qdrmapiservice/SwaggerExamples.h"
#include "qdrmhttp/swagger/SwaggerFile.h"

namespace {

using namespace std::chrono_literals;
using qdrm::ExampleDevice;
using qdrm::ExampleDeviceKind;
using qdrm::ExampleHub;
using qdrm::SwaggerExamples;
using qdrm::swagger::SwaggerFile;

// The bars keep an empty value visible as "||", and hub and port occur twice to show that a
// repeated placeholder is filled as well.
constexpr const char* kDocument =
    "${EXAMPLE_FIRMWARE}|${EXAMPLE_FIRMWARE_TYPE}|${EXAMPLE_HUB}|${EXAMPLE_PORT}|${EXAMPLE_DEVICE}|"
    "${EXAMPLE_HUB}/${EXAMPLE_PORT}";

// Hubs, firmware files and devices as the test sets them, on a clock the test moves.
struct Plugged {
    std::vector<ExampleHub> hubs;
    std::map<std::string, std::string> firmware;  // type -> file
    std::vector<ExampleDevice> devices;
    // Time stands still unless a test adds to it, so the one-second hold is tested without
    // sleeping.
    std::chrono::system_clock::time_point now{std::chrono::hours(1000)};

    // The callbacks hold `this`, so a Plugged must stay in place and outlive the SwaggerExamples
    // built from it.
    SwaggerExamples::Sources Sources() {
        return {[this] { return hubs; },
                [this](std::string& file, const std::string& type) {
                    const auto found = firmware.find(type);
                    if (found == firmware.end()) return false;
                    file = found->second;
                    return true;
                },
                [this] { return devices; }, [this] { return now; }};
    }
};

std::string Filled(SwaggerExamples& examples) {
    std::string text = kDocument;
    examples.Replace(text);
    return text;
}

TEST(SwaggerExamples, WithNothingPluggedInTheFixedExamples) {
    // Sources without callbacks must give the same text as callbacks that return empty lists.
    SwaggerExamples examples(SwaggerExamples::Sources{});
    EXPECT_EQ(Filled(examples), "QuendariumFirmware.enfir|st|DJ00V8A|1||DJ00V8A/1");

    Plugged empty;
    SwaggerExamples fromEmptySources(empty.Sources());
    EXPECT_EQ(Filled(fromEmptySources), "QuendariumFirmware.enfir|st|DJ00V8A|1||DJ00V8A/1");
}

TEST(SwaggerExamples, TheHubComesFromTheAttachedDevicesAndTheOtherValuesFollowIt) {
    Plugged plugged;
    // MISSING has ports but is flagged missing, and IDLE is present with nothing attached, which
    // leaves BUSY as the one candidate for Hub().
    plugged.hubs = {
        {"MISSING", true, "st", {1, 2, 3}},
        {"IDLE", false, "dj", {}},
        {"BUSY", false, "st", {2, 5}},
    };
    plugged.firmware = {{"dj", "idle.enfir"}, {"st", "busy.enfir"}};
    SwaggerExamples examples(plugged.Sources());

    // No hub is chosen when the firmware is looked for first: the first present hub with a file.
    EXPECT_EQ(examples.Firmware(), "idle.enfir");
    EXPECT_EQ(examples.Hub(), "BUSY");
    // From then on only the chosen hub counts.
    EXPECT_EQ(examples.Firmware(), "busy.enfir");
    EXPECT_EQ(examples.FirmwareType(), "st");
    // Either attached port is a right answer, so the loop asks repeatedly and accepts both.
    for (int i = 0; i < 20; ++i) {
        const std::string port = examples.Port();
        EXPECT_TRUE(port == "2" || port == "5") << port;
    }
    plugged.firmware.erase("st");
    // IDLE still has a file, but it is not the chosen hub, so the fixed name comes back while the
    // type stays that of BUSY.
    EXPECT_EQ(examples.Firmware(), "QuendariumFirmware.enfir");
    EXPECT_EQ(examples.FirmwareType(), "st");
}

TEST(SwaggerExamples, TheChoiceHoldsWhileItIsAskedForWithinASecond) {
    Plugged plugged;
    plugged.hubs = {{"A", false, "st", {1}}, {"B", false, "st", {1, 2, 3, 4}}};
    SwaggerExamples examples(plugged.Sources());
    const std::string first = examples.Hub();
    // Thirty steps of 900 ms make 27 seconds, so the choice lasts because each request renews it,
    // not because it is young.
    for (int i = 0; i < 30; ++i) {
        plugged.now += 900ms;
        EXPECT_EQ(examples.Hub(), first);
    }
    // More than a second later the choice is made again; with only one candidate left it changes.
    plugged.now += 1001ms;
    (first == "A" ? plugged.hubs[0] : plugged.hubs[1]).m_attachedPorts.clear();
    EXPECT_NE(examples.Hub(), first);
}

TEST(SwaggerExamples, APortOfAHubThatIsGoneOrIdleIsOne) {
    Plugged plugged;
    plugged.hubs = {{"A", false, "st", {7}}};
    SwaggerExamples examples(plugged.Sources());
    // Port 7 is attached, yet Port() gives 1: it does not choose a hub itself, only Hub() does
    // here.
    EXPECT_EQ(examples.Port(), "1");  // nothing chosen yet
    EXPECT_EQ(examples.Hub(), "A");
    EXPECT_EQ(examples.Port(), "7");
    plugged.hubs[0].m_attachedPorts.clear();
    EXPECT_EQ(examples.Port(), "1");
    // The port returns together with the missing flag, so the flag alone must lead to 1.
    plugged.hubs[0].m_missing = true;
    plugged.hubs[0].m_attachedPorts = {7};
    EXPECT_EQ(examples.Port(), "1");
}

TEST(SwaggerExamples, ThePreferredDeviceIsAPhoneThenStorage) {
    Plugged plugged;
    // The least preferred devices come first, so taking the first entry would fail. Each resize
    // below cuts the best remaining kind off the end, and the nameless entry is passed over while
    // KEYBOARD is there.
    plugged.devices = {{"", ExampleDeviceKind::Other}, {"KEYBOARD", ExampleDeviceKind::Other},
                       {"DISK", ExampleDeviceKind::MassStorage}, {"PHONE1", ExampleDeviceKind::Phone},
                       {"PHONE2", ExampleDeviceKind::Phone}};
    SwaggerExamples examples(plugged.Sources());
    for (int i = 0; i < 20; ++i) {
        const std::string device = examples.Device();
        EXPECT_TRUE(device == "PHONE1" || device == "PHONE2") << device;
    }
    plugged.devices.resize(3);
    EXPECT_EQ(examples.Device(), "DISK");
    plugged.devices.resize(2);
    EXPECT_EQ(examples.Device(), "KEYBOARD");
    plugged.devices.resize(1);
    EXPECT_EQ(examples.Device(), "");
}

TEST(ReplaceAll, AsksForTheValueOnlyWhenNeededAndNeverSearchesIt) {
    int asked = 0;
    std::string text = "no placeholder here";
    SwaggerFile::ReplaceAll(text, "${X}", [&] { return ++asked, std::string("v"); });
    EXPECT_EQ(asked, 0);

    // A value shorter than its placeholder must not skip what follows it.
    text = "${X}${X}.${X}";
    SwaggerFile::ReplaceAll(text, "${X}", [&] { return ++asked, std::string("v"); });
    EXPECT_EQ(text, "vv.v");
    // One request serves all three occurrences.
    EXPECT_EQ(asked, 1);

    // A value holding the placeholder is not replaced again.
    text = "a${X}b";
    // The search has to go on behind the inserted text, or this value would be expanded without
    // end.
    SwaggerFile::ReplaceAll(text, "${X}", [] { return std::string("${X}${X}"); });
    EXPECT_EQ(text, "a${X}${X}b");

    // An empty value is asked for again at the next occurrence.
    asked = 0;
    text = "${X}|${X}|${X}";
    SwaggerFile::ReplaceAll(text, "${X}", [&] { return ++asked == 1 ? std::string() : std::string("w"); });
    EXPECT_EQ(text, "|w|w");
    // The first request gives the empty text and the second gives "w", which then also fills the
    // third place.
    EXPECT_EQ(asked, 2);

    text = "unchanged";
    // An empty placeholder would match at every position, so the text must come back as it was.
    SwaggerFile::ReplaceAll(text, "", [] { return std::string("x"); });
    EXPECT_EQ(text, "unchanged");
}

}  // namespace
