// The README as a new user follows it: every command line of its "sh" blocks and every line
// of its "rack" blocks is one these tests know, and each is run as written (the ports and
// /tmp paths moved to the test's own) against a simulated rack, the real programs and the
// test cloud; what the README says about the answer is checked. The text itself: its line
// lengths, the sections it refers to, the options of its command-line synopses, and the
// layout table of the building page.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "Eventually.h"
#include "HeldPort.h"
#include "ReadmeText.h"
#include "ShellProcess.h"
#include "TempFolder.h"
#include "TextPattern.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

// Drives the documented commands through a shell and compares their answers with texts kept here.
// The commands stand as constants, and Example looks one up in the parsed README, so a test runs
// what the page says and fails when the page has changed. ReadmeTerminal builds a throwaway
// checkout and holds its ports; Moved rewrites ports and /tmp paths before a ShellProcess runs the
// text. ReadmeRack adds a rack, which must be ready before the service starts on it. Answers can
// come before the state behind them has settled, so Until, WaitForFile and Eventually poll for the
// expected result.
extern char** environ;

namespace qdrm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The README's commands, as a shell reads them ----

// Quick start.
constexpr const char* kMakeRun = "make run";
constexpr const char* kMakeTest = "make test";
constexpr const char* kMakeBuild = "make build";
// A simulated rack.
constexpr const char* kRack =
    "build/tests/tools/rack/quendarium-rack --hubs 3 --model Velquor8S,Brisolt3-C10 --fixture /tmp/rack.json";
// The assignment stands before "make run", and Moved replaces just those last eight characters, so
// the service program started in their place still gets the variable.
constexpr const char* kRunOnRack = "QUENDARIUM_USB_FIXTURE=/tmp/rack.json make run";
// JSON-RPC.
constexpr const char* kApiVersion =
    R"(curl -s -G http://127.0.0.1:43424/ --data-urlencode 'jsonrpc={"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"}')";
constexpr const char* kDiscover =
    R"(curl -s -G http://127.0.0.1:43424/ --data-urlencode 'jsonrpc={"jsonrpc":"2.0","id":2,"method":"qdrm_discover","params":["all"]}')";
constexpr const char* kOpen =
    R"(curl -s -G http://127.0.0.1:43424/ --data-urlencode 'jsonrpc={"jsonrpc":"2.0","id":3,"method":"qdrm_connection_open","params":["SIM00001"]}')";
// The 2 in the parameters is the number that kOpen is answered with. This command, kSetPort and
// kCli therefore depend on kOpen having run first against a freshly started service.
constexpr const char* kGetPort =
    R"(curl -s -G http://127.0.0.1:43424/ --data-urlencode 'jsonrpc={"jsonrpc":"2.0","id":4,"method":"qdrm_connection_get","params":[2,"PortInfo.3"]}')";
constexpr const char* kSetPort =
    R"(curl -s -G http://127.0.0.1:43424/ --data-urlencode 'jsonrpc={"jsonrpc":"2.0","id":5,"method":"qdrm_connection_set","params":[2,"Port.3.Mode","o"]}')";
constexpr const char* kCli =
    R"(curl -s -X GET http://127.0.0.1:43424/ -H 'Content-Type: application/json' -d '{"jsonrpc":"2.0","id":6,"method":"qdrm_connection_cli","params":[2,"mode c 3"]}')";
constexpr const char* kRawCli =
    R"(printf '%s' '{"jsonrpc":"2.0","id":9,"method":"qdrm_connection_cli","params":["SIM00001","state"]}' | socat -t 30 - TCP:127.0.0.1:43424)";
// In this raw string the \r\n stay as backslash sequences, and the shell's printf turns them into
// line ends. With shut-none socat leaves its sending side open after the input ends, while -t 30
// gives the answer up to 30 seconds to arrive.
constexpr const char* kHttpByHand =
    R"(printf 'GET /api/v1/hubs/SIM00001/ports/3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' | socat -t 30 - TCP:127.0.0.1:43424,shut-none)";
// REST.
constexpr const char* kVersion = "curl -s http://127.0.0.1:43424/version";
constexpr const char* kHubs = "curl -s http://127.0.0.1:43424/api/v1/hubs";
constexpr const char* kRestPort = "curl -s http://127.0.0.1:43424/api/v1/hubs/SIM00001/ports/3";
constexpr const char* kRestMode = "curl -s -X POST 'http://127.0.0.1:43424/api/v1/hubs/SIM00001/ports/3/mode?mode=off'";
constexpr const char* kRestLed = "curl -s -X POST 'http://127.0.0.1:43424/api/v1/hubs/SIM00002/ports/3/led?color=green'";
constexpr const char* kRestCommand =
    R"(curl -s -X POST -H 'Content-Type: text/plain' --data-binary $'state\nhealth' http://127.0.0.1:43424/api/v1/hubs/SIM00001/command)";
// 2147483648 is 2 to the power of 31, one more than a signed 32-bit integer can hold.
constexpr const char* kRestOverflow = "curl -s http://127.0.0.1:43424/api/v1/hubs/SIM00001/ports/2147483648";
// Notifications.
constexpr const char* kNotifications =
    R"((printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"qdrm_notifications","params":["all"]}'; cat) | socat - TCP:127.0.0.1:43424)";
constexpr const char* kAskForHub = "curl -s http://127.0.0.1:43424/api/v1/hubs/SIM00003";
// A firmware update.
constexpr const char* kWriteFirmware =
    "build/tests/tools/hubsim/quendarium-hubsim --model Velquor8S --firmware-version 2.0.0 --write-firmware /tmp/v2.enfir";
constexpr const char* kUploadFirmware =
    "curl -s -X POST --data-binary @/tmp/v2.enfir http://127.0.0.1:43424/api/v1/firmware/files/v2";
// The "v2" here has to match the last part of the path in kUploadFirmware, under which the file
// was stored.
constexpr const char* kUpdate =
    R"(curl -s -G http://127.0.0.1:43424/ --data-urlencode 'jsonrpc={"jsonrpc":"2.0","id":7,"method":"qdrm_firmware","params":["update","SIM00001",{"un":"v2"}]}')";
constexpr const char* kUpdateHistory =
    R"(curl -s -G http://127.0.0.1:43424/ --data-urlencode 'jsonrpc={"jsonrpc":"2.0","id":8,"method":"qdrm_firmware","params":["history","SIM00001"]}')";
constexpr const char* kRestHub = "curl -s http://127.0.0.1:43424/api/v1/hubs/SIM00001";
// The status console.
constexpr const char* kTelnet = "telnet 127.0.0.1 43427";
// The recorder.
constexpr const char* kRecorder =
    "build/binaries/recorder-service/QuendariumRecorderService --port=43426 --api-port=43424";
constexpr const char* kValidate = "curl -s http://127.0.0.1:43426/validate";
constexpr const char* kRecorderHubs =
    R"(sqlite3 build/binaries/recorder-service/QuendariumRecorderService.db "select SerialNumber from hub")";
constexpr const char* kHealth = "curl -s 'http://127.0.0.1:43426/api/v1/hubs/SIM00001/health?limit=10'";
constexpr const char* kDeviceEvents = "curl -s 'http://127.0.0.1:43426/?device=PHONE1&type=events'";
// Differs from kRecorder in its port alone. With a port of its own, the second program cannot end
// merely because the first one's port is taken.
constexpr const char* kSecondRecorder =
    "build/binaries/recorder-service/QuendariumRecorderService --port=43436 --api-port=43424";
// The actions program.
constexpr const char* kIntentsPath = R"(export PATH="$PWD/build/binaries/intents:$PATH")";
constexpr const char* kIntentsVersion = "Quendarium_Hub_API_Intents get-api-version";
constexpr const char* kIntentsHubs = "Quendarium_Hub_API_Intents hubs --sort ports:desc --sort serialNumber";
constexpr const char* kIntentsPortMode = "Quendarium_Hub_API_Intents port-mode --hub SIM00001 --port 3 --mode on";
constexpr const char* kIntentsLed = "Quendarium_Hub_API_Intents led --hub SIM00002 --port 3 --colour green";
constexpr const char* kIntentsLegacy =
    "Quendarium_Hub_API_Intents led-legacy --hub SIM00001 --port 3 --green on --yellow off --red off";
constexpr const char* kIntentsDevices = "Quendarium_Hub_API_Intents devices --where deviceType equal-to Android --json";
constexpr const char* kIntentsDescribe = "Quendarium_Hub_API_Intents describe";
// A cloud to try.
constexpr const char* kTestCloud =
    "mkdir -p /tmp/cloud && python3 tests/support/python/testcloud.py /tmp/cloud --port 43480 --control-port 43481";
// One command of several lines: the here-document is compared with the README as a whole, line
// breaks and indentation included. The quotes round EOF keep the shell from expanding the JSON,
// and Moved still rewrites the 43480 inside it.
constexpr const char* kOrganisationFile =
    "cat > build/binaries/api-service/organisation.json <<'EOF'\n"
    R"({"org1": {"id": "org1", "secret": "good",)"
    "\n"
    R"(          "jwks_uri": "https://127.0.0.1:43480/organizations/org1/.well-known/openid-configuration"}})"
    "\nEOF";
constexpr const char* kRunWithCloud = "SSL_CERT_FILE=/tmp/cloud/ca.pem QUENDARIUM_USB_FIXTURE=/tmp/rack.json make run";
constexpr const char* kCloudState = "curl -s http://127.0.0.1:43481/_test/state";
constexpr const char* kCloudRequests = "curl -s http://127.0.0.1:43481/_test/requests";
// Installing as a service.
constexpr const char* kInstallFolder = "sudo install -d /opt/quendarium";
constexpr const char* kInstallApi = "sudo install -m 0755 build/binaries/api-service/QuendariumApiService /opt/quendarium/";
constexpr const char* kInstallRecorder =
    "sudo install -m 0755 build/binaries/recorder-service/QuendariumRecorderService /opt/quendarium/";
constexpr const char* kInstallIntents =
    "sudo install -m 0755 build/binaries/intents/Quendarium_Hub_API_Intents /usr/local/bin/";
constexpr const char* kInstallApiService = "sudo /opt/quendarium/QuendariumApiService --install";
constexpr const char* kInstallRecorderService = "sudo /opt/quendarium/QuendariumRecorderService --install";
constexpr const char* kStatus = "systemctl status com.quendarium.api com.quendarium.recorder";
constexpr const char* kRemoveRecorderService = "sudo /opt/quendarium/QuendariumRecorderService --remove";
constexpr const char* kRemoveApiService = "sudo /opt/quendarium/QuendariumApiService --remove";

// The list is compared with the README in both directions, so a new command needs a constant, an
// entry here, a place in an "sh" block and a test that runs it. An entry taken out here while the
// README still shows the line fails just as well.
const std::vector<std::string>& KnownCommands() {
    static const std::vector<std::string> commands{
        kMakeRun, kMakeTest, kMakeBuild, kRack, kRunOnRack, kApiVersion, kDiscover, kOpen, kGetPort, kSetPort, kCli,
        kRawCli, kHttpByHand, kVersion, kHubs, kRestPort, kRestMode, kRestLed, kRestCommand, kRestOverflow, kNotifications, kAskForHub,
        kWriteFirmware, kUploadFirmware, kUpdate, kUpdateHistory, kRestHub, kTelnet, kRecorder, kValidate,
        kRecorderHubs, kHealth, kDeviceEvents, kSecondRecorder, kIntentsPath, kIntentsVersion, kIntentsHubs,
        kIntentsPortMode, kIntentsLed, kIntentsLegacy, kIntentsDevices, kIntentsDescribe, kTestCloud,
        kOrganisationFile, kRunWithCloud, kCloudState, kCloudRequests, kInstallFolder, kInstallApi, kInstallRecorder,
        kInstallIntents, kInstallApiService, kInstallRecorderService, kStatus, kRemoveRecorderService,
        kRemoveApiService};
    return commands;
}

// The lines typed into the rack's terminal.
constexpr const char* kAttachPhone = "attach 1 3 android 18d1 4ee7 PHONE1 Pixel";
constexpr const char* kDetachPhone = "detach 1 3";
constexpr const char* kUnplug = "unplug 2";
constexpr const char* kPlug = "plug 2";
constexpr const char* kClose = "close 3";
constexpr const char* kOpenHub = "open 3";
constexpr const char* kRackStatus = "status";

// The number of entries matters as well as the texts: the document test expects the README to show
// as many rack lines as this list holds.
const std::vector<std::string>& KnownRackLines() {
    static const std::vector<std::string> lines{kAttachPhone, kDetachPhone, kUnplug, kPlug, kClose, kOpenHub, kRackStatus};
    return lines;
}

// Parsed at the first call and kept until the program ends, so references into it stay valid
// across tests. A README edited during a run is not read again.
const ReadmeText& Readme() {
    static const ReadmeText text(QDRM_SOURCE_DIR "/README.md");
    return text;
}

// The README's command, which the test then runs: one that drifted from it fails here.
std::string Example(const char* command) {
    // The whole text has to match, so even a changed space counts as a different command. The
    // README's ports and paths are compared as they stand there, since Moved comes later.
    for (const CommandLine& line : Readme().Commands("sh"))
        if (line.text == command) return line.text;
    // ADD_FAILURE marks the test as failed but lets it go on. The constant is returned instead, so
    // the remaining steps still run and show whether the programs themselves work.
    ADD_FAILURE() << "README.md no longer holds the command\n" << command;
    return command;
}
// Works as Example does for the rack's lines, and adds the line end that the Enter key would send.
std::string RackLine(const char* line) {
    for (const CommandLine& typed : Readme().Commands("rack"))
        if (typed.text == line) return typed.text + "\n";
    ADD_FAILURE() << "README.md no longer holds the rack line\n" << line;
    return std::string(line) + "\n";
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. Moved depends on this: "/tmp/" becomes a path that itself ends in "/tmp/".
// `from` must not be empty.
std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Moves on by one character after a find, so overlapping occurrences count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The answer's JSON; a null document for a text that is none.
rapidjson::Document Json(const std::string& text) {
    rapidjson::Document document;
    // Whatever a failed parse left behind is replaced with null. At then finds no object to look
    // into and Compact shows its marker.
    if (!json::ParseJSONText(document, text)) document.SetNull();
    return document;
}
// The value at the path of member names in the answer's JSON, as compact text; empty when
// the answer is no JSON or has no such member.
std::string At(const std::string& text, std::initializer_list<const char*> path) {
    const rapidjson::Document document = Json(text);
    const rapidjson::Value* value = &document;
    for (const char* name : path) {
        // IsObject is asked first because RapidJSON allows HasMember on objects only. An array or
        // a number in the middle of the path thus ends as an empty text.
        if (!value->IsObject() || !value->HasMember(name)) return {};
        value = &(*value)[name];
    }
    // Strings keep their JSON quotes: a mode comes back as "on" with the quotes and a port number
    // as a bare 3. Expected values have to be written the same way.
    return json::ToString(*value, false);
}
// Makes comparisons independent of the spaces and line breaks in an answer, while the order of
// members still counts. A text that is not JSON comes back inside a marker, so a failed comparison
// shows what was really answered. The JSON text null gets that marker too.
std::string Compact(const std::string& text) {
    const rapidjson::Document document = Json(text);
    return document.IsNull() ? "<not JSON: " + text + ">" : json::ToString(document, false);
}

// ---- The text ----

TEST(ReadmeDocument, EveryCommandLineIsOneTheTestsRun) {
    // Two sets make the comparison work both ways: a command in the README that is not known here
    // fails, and so does a known one that the README lacks. A command the README shows more than
    // once is fine.
    std::set<std::string> known(KnownCommands().begin(), KnownCommands().end());
    std::set<std::string> found;
    for (const CommandLine& line : Readme().Commands("sh")) {
        EXPECT_TRUE(known.count(line.text)) << "README.md:" << line.line << ": a command no test runs:\n" << line.text;
        found.insert(line.text);
    }
    for (const std::string& command : KnownCommands())
        EXPECT_TRUE(found.count(command)) << "a command of the tests that README.md lacks:\n" << command;

    std::set<std::string> rack(KnownRackLines().begin(), KnownRackLines().end());
    // Counts lines as they are shown, repeats included, so showing a rack line a second time
    // raises the count that is compared below.
    std::size_t typed = 0;
    for (const CommandLine& line : Readme().Commands("rack")) {
        EXPECT_TRUE(rack.count(line.text)) << "README.md:" << line.line << ": a rack line no test types:\n" << line.text;
        ++typed;
    }
    EXPECT_EQ(typed, KnownRackLines().size());
    // A block of any other kind is read, never run: shell commands belong in "sh" blocks.
    for (const FencedBlock& block : Readme().Blocks())
        EXPECT_TRUE(block.info == "sh" || block.info == "rack" || block.info == "text")
            << "README.md:" << block.firstLine << ": a block of kind '" << block.info << "'";
}

TEST(ReadmeDocument, LinesAreAtMost120CharactersAndEverySectionReferredToExists) {
    const ReadmeText building(QDRM_SOURCE_DIR "/docs/building-and-testing.md");
    for (const ReadmeText* text : {&Readme(), &building}) {
        // size() counts bytes, so a character encoded in several bytes takes up several of the
        // 120.
        for (std::size_t i = 0; i < text->Lines().size(); ++i)
            EXPECT_LE(text->Lines()[i].size(), 120u) << "line " << i + 1 << ": " << text->Lines()[i];
        // A quoted name after "see" or "in" is a section of the same page.
        const TextPattern reference(R"((?:[Ss]ee|\bin)\s+"([A-Z][^"]*)\")");
        // Headings are single lines, while a quoted name may be wrapped. Folding a run of white
        // space into one space makes the two comparable.
        const TextPattern space("\\s+");
        std::size_t references = 0;
        for (const TextPattern::Match& at : reference.FindAll(text->Text())) {
            ++references;
            // A name may run over a line end.
            const std::string name = space.Replace(at.groups[1], " ");
            EXPECT_NE(std::find(text->Headings().begin(), text->Headings().end(), name), text->Headings().end())
                << "a reference to a section that is not there: \"" << name << "\"";
        }
        // Guards the pattern itself: if it stopped matching, the loop above would check nothing
        // and still pass. The minimum holds for each of the two pages.
        EXPECT_GE(references, 3u);
    }
    // The links between the pages lead somewhere.
    EXPECT_NE(Readme().Text().find("](docs/building-and-testing.md)"), std::string::npos);
    EXPECT_NE(building.Text().find("](../README.md)"), std::string::npos);
    // The Makefile's variables are explained.
    for (const char* variable : {"`JOBS`", "`RUN_ARGS`", "`TEST_JOBS`", "`BUILD_DIR`", "`CMAKE_FLAGS`"}) {
        EXPECT_NE(Readme().Text().find(variable), std::string::npos) << variable;
        EXPECT_NE(building.Text().find(variable), std::string::npos) << variable;
    }
}

TEST(ReadmeDocument, TheLayoutTableListsTheToolsAndEveryScript) {
    const ReadmeText building(QDRM_SOURCE_DIR "/docs/building-and-testing.md");
    std::set<std::string> rows;
    // A table row starts with a bar, a space and a backtick, and the name runs to the next
    // backtick. In "| `docs` | ..." that one is at index 7, so 7 - 3 = 4 characters from index 3
    // give "docs".
    for (const std::string& line : building.Lines())
        if (line.rfind("| `", 0) == 0) rows.insert(line.substr(3, line.find('`', 3) - 3));
    for (const char* folder : {"tests/tools/rack", "tests/tools/hubsim", "tests/readme", "bench", "docs"})
        EXPECT_TRUE(rows.count(folder)) << folder;
    std::size_t scripts = 0;
    // The names come from the folder itself, so a newly added script fails here until the table
    // has a row for it.
    for (const auto& entry : fs::directory_iterator(QDRM_SOURCE_DIR "/scripts")) {
        EXPECT_TRUE(rows.count("scripts/" + entry.path().filename().string())) << entry.path();
        ++scripts;
    }
    // An empty scripts folder would otherwise pass without a single comparison.
    EXPECT_GT(scripts, 0u);
}

TEST(ReadmeDocument, TheBenchmarkListNamesEveryBenchmark) {
    const ReadmeText building(QDRM_SOURCE_DIR "/docs/building-and-testing.md");
    std::size_t programs = 0;
    for (const auto& entry : fs::directory_iterator(QDRM_SOURCE_DIR "/bench")) {
        const std::string name = entry.path().stem().string();
        // Other sources and helper files in the folder are passed over: a benchmark is a .cpp file
        // whose name starts with "bench-". It is looked up in the page by its stem, within
        // backticks.
        if (entry.path().extension() != ".cpp" || !name.starts_with("bench-")) continue;
        EXPECT_NE(building.Text().find("`" + name + "`"), std::string::npos) << name;
        ++programs;
    }
    EXPECT_GT(programs, 0u);
}

// The quick start's lines run the build itself (and make test runs this test): make
// shows what they would do, which ends with the program, the test run and the build.
TEST(ReadmeMakefile, TheQuickStartTargetsRunWhatTheReadmeSays) {
    // With -n make prints its commands instead of running them, so a test started by make does not
    // start a build inside the build. The environment handed over holds just a PATH, and BUILD_DIR
    // and JOBS are given on the command line, which makes the printed paths and job count
    // predictable.
    const auto dryRun = [](const std::string& target) {
        ShellProcess make("make -n " + target + " BUILD_DIR=" QDRM_BUILD_DIR " JOBS=2", QDRM_SOURCE_DIR,
                          {"PATH=/usr/local/bin:/usr/bin:/bin"});
        EXPECT_EQ(make.Wait(60s), 0) << make.Output();
        std::string last = make.Output();
        while (!last.empty() && last.back() == '\n') last.pop_back();
        // Takes the last line, after the loop above has dropped the line ends behind it. If there
        // is just one line, rfind gives npos, and npos + 1 wraps to 0, which returns the whole
        // text.
        return last.substr(last.rfind('\n') + 1);
    };
    // substr(5) cuts off "make " and leaves the target, here "run". The quotes belong to the
    // shell; make gets --port 45000 as one value and passes it on as two words.
    EXPECT_EQ(dryRun(Example(kMakeRun).substr(5) + " RUN_ARGS='--port 45000'"),
              QDRM_BUILD_DIR "/binaries/api-service/QuendariumApiService --port 45000");
    EXPECT_EQ(dryRun("run-recorder RUN_ARGS=--port=45001"),
              QDRM_BUILD_DIR "/binaries/recorder-service/QuendariumRecorderService --port=45001");
    // Compares the beginning only, which leaves the number after -j open.
    EXPECT_EQ(dryRun(Example(kMakeTest).substr(5)).rfind("cd " QDRM_BUILD_DIR " && ctest --output-on-failure -j", 0), 0u);
    EXPECT_EQ(dryRun(Example(kMakeBuild).substr(5)), "cmake --build " QDRM_BUILD_DIR " -j 2");
}

// ---- A terminal in a checkout of the project ----

// A folder that looks like the project's checkout after `make build`: the programs where
// the README names them (the services copied, as they keep their settings and logs beside
// themselves), and the tests' support scripts. Commands run in it with the README's ports
// and /tmp moved to the test's own.
class ReadmeTerminal : public ::testing::Test {
protected:
    // The umask applies to the whole process and is inherited by the programs started from it; the
    // cloud test relies on it when it expects a file of mode 0644. The folders must exist before
    // the copies, and the ports must be held before the first command goes through Moved.
    void SetUp() override {
        ::umask(022);  // a user's: files written by hand are 0644
        const fs::path build = Checkout() / "build";
        fs::create_directories(Checkout() / "tmp");
        for (const auto& [from, to] : std::vector<std::pair<fs::path, fs::path>>{
                 {QDRM_API_SERVICE_PATH, "binaries/api-service/QuendariumApiService"},
                 {QDRM_RECORDER_SERVICE_PATH, "binaries/recorder-service/QuendariumRecorderService"},
                 {QDRM_INTENTS_PATH, "binaries/intents/Quendarium_Hub_API_Intents"},
                 {QDRM_RACK_PATH, "tests/tools/rack/quendarium-rack"},
                 {QDRM_HUBSIM_PATH, "tests/tools/hubsim/quendarium-hubsim"}}) {
            fs::create_directories((build / to).parent_path());
            fs::copy_file(from, build / to);
        }
        // A link is enough for the scripts. It does not collide with the copied tools, which are
        // under build/tests.
        fs::create_directory_symlink(QDRM_SOURCE_DIR "/tests", Checkout() / "tests");
        // Writes a different held port into each of the six members through its pointer. A deque
        // grows without moving the elements already in it, so a hold stays where it was made.
        for (std::uint16_t* port : {&m_apiPort, &m_consolePort, &m_recorderPort, &m_secondRecorderPort, &m_cloudPort,
                                    &m_cloudControlPort})
            *port = m_held.emplace_back().Port();
    }

    fs::path Checkout() const { return m_folder.Path(); }
    // The service writes its log beside its program, which is the copy in this checkout, so tests
    // that run side by side do not read each other's lines.
    fs::path ServiceLog() const { return Checkout() / "build/binaries/api-service/QuendariumApiService.log"; }
    fs::path RecorderLog() const {
        return Checkout() / "build/binaries/recorder-service/QuendariumRecorderService.log";
    }

    // The command as it runs here.
    std::string Moved(const std::string& command) const {
        std::string text = command;
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::uint16_t>>{
                 {"43424", m_apiPort}, {"43427", m_consolePort}, {"43426", m_recorderPort},
                 {"43436", m_secondRecorderPort}, {"43480", m_cloudPort}, {"43481", m_cloudControlPort}})
            text = ReplacedAll(text, from, std::to_string(to));
        // Comes after the ports, so digits in the checkout's own path are not mistaken for one of
        // them. The slash at the end of "/tmp/" is part of the match; a bare /tmp would stay as it
        // is.
        text = ReplacedAll(text, "/tmp/", (Checkout() / "tmp").string() + "/");
        // What `make run` ends with (see ReadmeMakefile), on this test's ports.
        if (text.size() >= 8 && text.compare(text.size() - 8, 8, "make run") == 0)
            text = text.substr(0, text.size() - 8) + "build/binaries/api-service/QuendariumApiService --port=" +
                   std::to_string(m_apiPort) + " --telnet-port=" + std::to_string(m_consolePort);
        return text;
    }
    std::vector<std::string> Environment() const {
        std::vector<std::string> environment;
        // environ ends with a null pointer. The inherited PWD is dropped because it names the
        // folder the tests were started in; kIntentsPath builds its PATH from $PWD and has to find
        // this checkout.
        for (char** entry = environ; *entry; ++entry)
            if (std::string_view(*entry).rfind("PWD=", 0) != 0) environment.emplace_back(*entry);
        environment.push_back("PWD=" + Checkout().string());
        // The actions program's port, which it has for tests that run a service of their own.
        environment.push_back("QUENDARIUM_INTENTS_API_PORT=" + std::to_string(m_apiPort));
        return environment;
    }
    // A command that keeps running, as in a terminal of its own.
    std::unique_ptr<ShellProcess> Start(const std::string& command) {
        // The caller owns the process and keeps the pointer for as long as the program is needed.
        // A start that failed is recorded, yet the object is returned all the same, so callers
        // next wait for some output or log line with an ASSERT.
        auto process = std::make_unique<ShellProcess>(Moved(command), Checkout(), Environment());
        EXPECT_TRUE(process->Started()) << command;
        return process;
    }
    struct Ran {
        int status;
        std::string output;
    };
    // Waits for the command to end, at most for `limit`, and judges nothing: the caller gets
    // status and output together. Use it where a status other than 0 is expected, and Output where
    // 0 is required.
    Ran Run(const std::string& command, std::chrono::milliseconds limit = 60s) {
        ShellProcess process(Moved(command), Checkout(), Environment());
        const int status = process.Wait(limit);
        return {status, process.Output()};
    }
    // The output of a command that must end with status 0.
    std::string Output(const std::string& command) {
        // Goes on after a wrong status and returns what was printed, so the comparison in the test
        // shows the answer as well.
        const Ran ran = Run(command);
        EXPECT_EQ(ran.status, 0) << command << "\n" << ran.output;
        return ran.output;
    }
    // Runs the command until its output passes `check`; false when it never did.
    bool Until(const std::string& command, const std::function<bool(const std::string&)>& check,
               std::chrono::seconds limit = 60s) {
        // The command is run afresh for each look, 200 ms after the last one ended, and its status
        // is ignored, since an early attempt may well fail. The limit is checked between runs, so
        // a command that hangs can overrun it by the 60 seconds Run allows.
        const auto until = std::chrono::steady_clock::now() + limit;
        std::string last;
        while (std::chrono::steady_clock::now() < until) {
            last = Run(command).output;
            if (check(last)) return true;
            std::this_thread::sleep_for(200ms);
        }
        // Records the failure with the last answer, which the caller no longer has. The false
        // result is for callers that want to stop there.
        ADD_FAILURE() << "never as expected: " << command << "\nlast answer:\n" << last;
        return false;
    }
    // Looks at the whole file, so text written before the call counts at once. To wait for a new
    // occurrence, remember the file's size and search from there, as the rack lines test does.
    // Unlike Until it records no failure itself, so its result has to be checked.
    static bool WaitForFile(const fs::path& file, const std::string& text, std::chrono::seconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (TempFolder::Read(file).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Declared first and therefore destroyed last of these members: the folder outlives the held
    // ports and, in ReadmeRack, the processes that work in it.
    TempFolder m_folder;
    // The ports the examples' programs are told, held until the test ends so that no other
    // test's program takes one meanwhile; each program binds its port beside the hold.
    std::deque<HeldPort> m_held;
    // They stay 0 until SetUp has filled them in, so Moved must not be used before that, for
    // example in a fixture's constructor.
    std::uint16_t m_apiPort = 0, m_consolePort = 0, m_recorderPort = 0, m_secondRecorderPort = 0, m_cloudPort = 0,
                  m_cloudControlPort = 0;
};

TEST_F(ReadmeTerminal, TheSynopsesNameOnlyOptionsTheProgramsHave) {
    // Maps the name a synopsis shows to the program's path in the checkout. A synopsis of a
    // program that is not listed here is not checked as its own: its lines are skipped or counted
    // to the program named before.
    const std::map<std::string, std::string> programs{
        {"QuendariumApiService", "build/binaries/api-service/QuendariumApiService"},
        {"QuendariumRecorderService", "build/binaries/recorder-service/QuendariumRecorderService"},
        {"Quendarium_Hub_API_Intents", "build/binaries/intents/Quendarium_Hub_API_Intents"},
        {"quendarium-rack", "build/tests/tools/rack/quendarium-rack"},
        {"quendarium-hubsim", "build/tests/tools/hubsim/quendarium-hubsim"}};
    std::size_t checked = 0;
    for (const FencedBlock& block : Readme().Blocks()) {
        if (block.info != "text") continue;
        // Carries over from line to line, because a long synopsis continues on indented lines.
        // Such a line starts with a space, so `first` is empty and the options on it belong to the
        // program named last. Lines before the first program name are skipped.
        std::string program;
        for (const std::string& line : block.lines) {
            const std::string first = line.substr(0, line.find(' '));
            if (programs.count(first)) program = first;
            if (program.empty()) continue;
            const std::string help = Run(programs.at(program) + " --help").output;
            // Stops at the first character that is no lower-case letter or hyphen: "--port=43426"
            // gives "--port", which is then looked for in the help text.
            const TextPattern option("--[a-z][a-z-]*");
            for (const TextPattern::Match& at : option.FindAll(line)) {
                EXPECT_NE(help.find(at.groups[0]), std::string::npos) << program << " has no option " << at.groups[0];
                ++checked;
            }
        }
    }
    // Keeps the test from passing on nothing, should the blocks change their kind or their form.
    EXPECT_GT(checked, 20u);
}

// ---- The simulated rack and the service on it ----

class ReadmeRack : public ReadmeTerminal {
protected:
    // The base class goes first, as Start needs the checkout and the ports. The service is told to
    // read the fixture file named in the rack's command, so the rack must have reported ready
    // before the service starts.
    void SetUp() override {
        ReadmeTerminal::SetUp();
        m_rack = Start(Example(kRack));
        ASSERT_TRUE(m_rack->WaitForOutput("ready\n", 30s)) << m_rack->Output();
        StartService(Example(kRunOnRack));
    }
    // Reverses the order of the start: the service is let go while the rack is still there, and so
    // does not see its hubs vanish at the end of a test.
    void TearDown() override {
        m_service.reset();
        m_rack.reset();
    }
    // The log sections have to be in the file beside the service before it starts. An ASSERT
    // leaves just this function, but Google Test skips a test's body once SetUp has had a fatal
    // failure.
    void StartService(const std::string& command) {
        if (!m_logSections.empty())
            m_folder.Write("build/binaries/api-service/quendarium.log.cfg", m_logSections);
        m_service = Start(command);
        ASSERT_TRUE(WaitForFile(ServiceLog(), "QuendariumApiService running\n")) << m_service->Output();
        // The log lists the three hubs, with their models, in order under its heading (hubs are
        // listed as they are read); other threads' lines may come between.
        const auto listed = [this] {
            // Reads the log anew at each attempt. The position moves from the heading to the first
            // hub and from there to the next, so a hub listed out of order is not found, while
            // lines in between do no harm.
            const auto log = TempFolder::Read(ServiceLog());
            auto at = log.find("Auto discovered devices:\n");
            for (const char* hub :
                 {"> Velquor8S (SIM00001) on ", "> Brisolt3-C10 (SIM00002) on ", "> Velquor8S (SIM00003) on "}) {
                if (at == std::string::npos) return false;
                at = log.find(hub, at);
            }
            return at != std::string::npos;
        };
        EXPECT_TRUE(Eventually(listed, 30s))
            << TempFolder::Read(ServiceLog());
    }
    // The rack's terminal of the hub `serial`, from the lines it printed first.
    std::string Terminal(const std::string& serial) const {
        // Finds the first line that ends with the serial number and returns what stands before the
        // space: a line "X SIM00003" gives "X". The line end in the search text matters, as a
        // status line has more text after the serial. The result is empty when no such line was
        // printed.
        const std::string& out = m_rack->Output();
        const std::size_t at = out.find(" " + serial + "\n");
        if (at == std::string::npos) return {};
        const std::size_t start = out.rfind('\n', at);
        return out.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
    }
    // Types a line into the rack; its answer.
    std::string Type(const char* line) {
        // Remembers how much the rack had printed, so that an older line is not taken for the
        // answer. What comes back is the first line after that point, without its line end; an
        // answer of several lines, such as that of "status", has to be collected by the test
        // itself.
        const std::size_t before = m_rack->Output().size();
        EXPECT_TRUE(m_rack->Type(RackLine(line)));
        EXPECT_TRUE(m_rack->WaitForOutput("\n", 10s, before)) << line;
        const std::string& out = m_rack->Output();
        return out.substr(before, out.find('\n', before) - before);
    }
    // The serial numbers of the hubs in a qdrm_discover ["all"] answer.
    std::vector<std::string> Discovered() {
        // The serial numbers are the member names of the result object, kept in the order of the
        // answer, so a comparison with a vector checks the order too. An answer of another form
        // gives an empty list.
        const rapidjson::Document answer = Json(Output(Example(kDiscover)));
        std::vector<std::string> serials;
        if (answer.IsObject() && answer.HasMember("result") && answer["result"].IsObject())
            for (const auto& hub : answer["result"].GetObject()) serials.emplace_back(hub.name.GetString());
        return serials;
    }

    // Log sections the service is started with, when any.
    std::string m_logSections;
    // The service is declared after the rack and so would also be destroyed before it, the same
    // order as in TearDown.
    std::unique_ptr<ShellProcess> m_rack;
    std::unique_ptr<ShellProcess> m_service;
};

// The same, with the hub devices' own log lines, which say when a hub is left alone.
class ReadmeRackLines : public ReadmeRack {
protected:
    // Set in the constructor because SetUp already starts the service; a value given in the test
    // body would come too late.
    ReadmeRackLines() { m_logSections = "api.hub\n"; }
};

// The order of the calls matters: opening the hub yields the 2 that the later commands name, and
// each change of the port's mode is waited for before the next one is made.
TEST_F(ReadmeRack, JsonRpcExamplesAnswerAsTheReadmeSays) {
    EXPECT_EQ(Compact(Output(Example(kApiVersion))), R"({"jsonrpc":"2.0","id":1,"result":[3,24]})");
    EXPECT_EQ(Discovered(), (std::vector<std::string>{"SIM00001", "SIM00002", "SIM00003"}));
    EXPECT_EQ(Compact(Output(Example(kOpen))), R"({"jsonrpc":"2.0","id":3,"result":2})");
    const std::string port = Output(Example(kGetPort));
    EXPECT_EQ(At(port, {"result", "Port"}), "3") << port;
    EXPECT_EQ(At(port, {"result", "Mode"}), R"("on")") << port;
    // A change is answered once the hub took it; the port shows it when the hub's state is read back after it.
    const auto mode = [](const char* wanted) {
        // Returns a check that still holds `wanted` after this call has ended. It keeps the
        // pointer alone, which is fine for the string literals passed here.
        return [wanted](const std::string& answer) { return At(answer, {"result", "Mode"}) == wanted; };
    };
    EXPECT_EQ(Compact(Output(Example(kSetPort))), R"({"jsonrpc":"2.0","id":5,"result":true})");
    EXPECT_TRUE(Until(Example(kGetPort), mode(R"("off")")));
    EXPECT_EQ(Compact(Output(Example(kCli))), R"({"jsonrpc":"2.0","id":6,"result":[]})");
    // The hub's own command "mode c 3" shows up as "charge" in the port's information, just as the
    // "o" set before it shows up as "off".
    EXPECT_TRUE(Until(Example(kGetPort), mode(R"("charge")")));

    // What the text says of spaces and of a POST.
    const std::string spaced = ReplacedAll(Example(kApiVersion), R"("jsonrpc":"2.0")", R"("jsonrpc": "2.0")");
    // One space after the colon is all that differs from the first command of this test, which was
    // answered normally.
    const std::string invalid = Compact(Output(spaced));
    EXPECT_NE(invalid.find(R"("code":-32600,"message":"Invalid JSON)"), std::string::npos) << invalid;
    // Without "-X GET " curl turns to POST, because -d supplies a body. The first call prints
    // nothing but the status code; the second repeats the request to look at the message.
    const std::string posted = ReplacedAll(Example(kCli), "-X GET ", "");
    EXPECT_EQ(Output(posted + " -o /dev/null -w '%{http_code}'"), "400");
    EXPECT_NE(Output(posted).find("JSON-RPC over HTTP is sent with GET"), std::string::npos);

    // By hand over socat: a raw text, and an HTTP request whose client keeps its sending side open.
    // The line break the service may send a client that shut its sending side comes first.
    const std::string raw = Output(Example(kRawCli));
    EXPECT_EQ(At(raw, {"id"}), "9") << raw;
    EXPECT_EQ(At(raw, {"result"}).rfind(R"(["1, )", 0), 0u) << raw;
    const std::string byHand = Output(Example(kHttpByHand));
    EXPECT_EQ(byHand.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << byHand;
    // The blank line ends the headers, and its four characters are skipped to reach the JSON. The
    // ASSERT comes before the substr, which would otherwise be given a position computed from
    // npos.
    const std::size_t body = byHand.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << byHand;
    EXPECT_EQ(At(byHand.substr(body + 4), {"result", "id"}), "3") << byHand;
}

TEST_F(ReadmeRack, RestExamplesAnswerAsTheReadmeSays) {
    // This answer is plain text, so it is compared as it came and does not pass through Compact.
    EXPECT_EQ(Output(Example(kVersion)), "3.24.0-beta+110");
    const rapidjson::Document hubs = Json(Output(Example(kHubs)));
    ASSERT_TRUE(hubs.IsObject() && hubs.HasMember("result") && hubs["result"].IsArray()) << json::ToString(hubs, false);
    EXPECT_EQ(hubs["result"].Size(), 3u);
    for (const auto& hub : hubs["result"].GetArray())
        for (const char* member : {"serialNumber", "product", "host", "firmware"})
            EXPECT_TRUE(hub.HasMember(member)) << member;
    const std::string port = Output(Example(kRestPort));
    EXPECT_EQ(At(port, {"result", "id"}), "3") << port;
    EXPECT_EQ(At(port, {"result", "state", "mode"}), R"("on")") << port;
    EXPECT_EQ(Compact(Output(Example(kRestMode))), R"({"result":true})");
    // Shown once the hub's state is read back after the change.
    EXPECT_TRUE(Until(Example(kRestPort), [](const std::string& answer) {
        return At(answer, {"result", "state", "mode"}) == R"("off")";
    }));
    // Just the opening of the answer is compared: the README's example has to give a result
    // instead of an error, and the value is left open.
    const std::string led = Compact(Output(Example(kRestLed)));
    EXPECT_EQ(led.rfind(R"({"result":)", 0), 0u) << led;
    const std::string command = Output(Example(kRestCommand));
    // The body sent two commands on two lines. The answer repeats each one after ">> " and follows
    // it with that command's own output.
    EXPECT_EQ(command.rfind(">> state\n1, ", 0), 0u) << command;
    EXPECT_NE(command.find("\n>> health\n"), std::string::npos) << command;

    // A device the rack attaches.
    EXPECT_EQ(Type(kAttachPhone), "ok");
    // Not a command of the README, so it is written out here without Example; Run still moves its
    // port.
    EXPECT_TRUE(Until("curl -s http://127.0.0.1:43424/api/v1/devices/PHONE1", [](const std::string& answer) {
        return answer.find(R"("name": "Pixel")") != std::string::npos;
    }));
}

TEST_F(ReadmeRack, ANumberThatDoesNotFitAnswers400WithTheRoutesText) {
    EXPECT_EQ(Compact(Output(Example(kRestOverflow))),
              R"({"error":{"code":400,"message":"The portId must be an integer"}})");
}

TEST_F(ReadmeRackLines, NotificationsReachTheSocatClientUntilItsInputEnds) {
    // Kept open until the end of the test, as the dead hub's notification must reach this same
    // client.
    const std::unique_ptr<ShellProcess> client = Start(Example(kNotifications));
    ASSERT_TRUE(client->WaitForOutput(R"({"jsonrpc":"2.0","id":1,"result":true})", 20s)) << client->Output();
    // The phone is attached after the subscription has been answered; an earlier attach could pass
    // before the client was listening.
    EXPECT_EQ(Type(kAttachPhone), "ok");
    ASSERT_TRUE(client->WaitForOutput(R"("method":"usb-device-attached")", 30s)) << client->Output();
    const std::string& seen = client->Output();
    // The details are searched from this position on, so the same text in something printed
    // earlier does not count.
    const std::size_t attached = seen.find(R"("method":"usb-device-attached")");
    for (const char* part : {R"("SerialNumber":"PHONE1")", R"("HostSerial":"SIM00001")", R"("HostPort":3)"})
        EXPECT_NE(seen.find(part, attached), std::string::npos) << part << "\n" << seen;

    // Without the cat, socat's input ends at once: the subscription's answer, then the end (a
    // notification of the attach that was on its way may come in between).
    const std::string alone = ReplacedAll(ReplacedAll(Example(kNotifications), "; cat)", ""), "(printf", "printf");
    // Takes the subshell away: "(printf ...; cat) | socat ..." becomes "printf ... | socat ...".
    // The example has no -t option, so socat ends soon after its input does, well within the 20
    // seconds.
    const Ran ran = Run(alone, 20s);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output.rfind(R"({"jsonrpc":"2.0","id":1,"result":true})", 0), 0u) << ran.output;

    // Silenced once its link has closed, the hub is found dead when a client asks for it.
    ASSERT_TRUE(WaitForFile(ServiceLog(), "[" + Terminal("SIM00003") + "] LocalDevice::DoDeactivate()"))
        << TempFolder::Read(ServiceLog());
    EXPECT_EQ(Type(kClose), "ok");
    // The answer itself is of no interest. The request makes the service turn to the closed hub,
    // and it is the notification that follows which is checked.
    Output(Example(kAskForHub));
    ASSERT_TRUE(client->WaitForOutput(R"("method":"dead-hub-changed")", 30s)) << client->Output();
    // Searched again rather than reusing `attached`, so that serial number and status are looked
    // for from the dead hub's message on.
    const std::size_t dead = client->Output().find(R"("method":"dead-hub-changed")");
    EXPECT_NE(client->Output().find(R"("SerialNumber":"SIM00003")", dead), std::string::npos) << client->Output();
    EXPECT_NE(client->Output().find(R"("Status":"unresponsive")", dead), std::string::npos) << client->Output();
}

TEST_F(ReadmeRack, TheFirmwareStepsUpdateTheHubToTheNewVersion) {
    // The program prints the path it was given, which is the moved one in the checkout and not the
    // README's /tmp/v2.enfir.
    EXPECT_EQ(Output(Example(kWriteFirmware)), (Checkout() / "tmp/v2.enfir").string() + ": un 2.0.0 for Velquor8S\n");
    EXPECT_EQ(Compact(Output(Example(kUploadFirmware))), R"({"result":true})");
    EXPECT_EQ(Compact(Output(Example(kUpdate))), R"({"jsonrpc":"2.0","id":7,"result":true})");
    // A true answer to the update means that it was accepted. The history is polled until it shows
    // progress 100, the new version and no Error member, for which At gives an empty text.
    EXPECT_TRUE(Until(Example(kUpdateHistory), [](const std::string& answer) {
        return At(answer, {"result", "un", "Progress"}) == "100" && At(answer, {"result", "un", "Version"}) == R"("2.0.0")" &&
               At(answer, {"result", "un", "Error"}).empty();
    }, 120s));
    // The finished history entry is not enough: the hub itself has to report the new version,
    // which may take a little longer to show.
    EXPECT_TRUE(Until(Example(kRestHub), [](const std::string& answer) {
        return At(answer, {"result", "firmware", "version"}) == R"("2.0.0")";
    }, 60s));
}

TEST_F(ReadmeRack, TheStatusConsoleShowsTheHubs) {
    // telnet as a user runs it, in a terminal: expect gives it one, and leaves with Ctrl-] and quit.
    const std::string session = "expect -c 'set timeout 20; spawn bash -c {" + Example(kTelnet) +
                                "}; expect \"Discovered Hubs\"; send \"\\x1d\"; expect \"telnet>\"; "
                                "send \"quit\\r\"; expect eof'";
    // The Tcl script stands in single quotes for the shell, so the telnet command in it must not
    // contain any. Its braces keep Tcl from expanding the command. The doubled backslashes leave
    // \x1d, the Ctrl-] character, for Tcl to decode.
    const Ran ran = Run(session, 60s);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("Connected to 127.0.0.1."), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("Quendarium Hub API"), std::string::npos);
    // The console puts a colour sequence between the label and the number, so the expected text
    // has to include it: ESC [92m and then 3.
    EXPECT_NE(ran.output.find("Discovered Hubs: \x1b[92m3"), std::string::npos) << ran.output;
    EXPECT_TRUE(WaitForFile(ServiceLog(), "Status console listening on 127.0.0.1 port " + std::to_string(m_consolePort)));
}

TEST_F(ReadmeRack, TheRecorderRecordsTheRack) {
    const std::unique_ptr<ShellProcess> recorder = Start(Example(kRecorder));
    // The log line is waited for first, since the request right after it is sent once and not
    // repeated.
    ASSERT_TRUE(WaitForFile(RecorderLog(), "QuendariumRecorderService running")) << recorder->Output();
    EXPECT_EQ(Output(Example(kValidate)), "OK");
    // Reads the recorder's database file directly, while the program has it open. The hubs arrive
    // some time after the start, hence the polling for all three rows.
    EXPECT_TRUE(Until(Example(kRecorderHubs), [](const std::string& answer) {
        return answer == "SIM00001\nSIM00002\nSIM00003\n";
    }));
    EXPECT_TRUE(Until(Example(kHealth), [](const std::string& answer) {
        const std::string entries = At(answer, {"result", "entries"});
        return !At(answer, {"_metadata", "total"}).empty() && entries.rfind(R"([{"timestamp":)", 0) == 0;
    }));
    // Attached while the recorder is running, so the event is one that it receives and stores
    // itself. The phone's name and hub then have to appear in the answer for that device.
    EXPECT_EQ(Type(kAttachPhone), "ok");
    EXPECT_TRUE(Until(Example(kDeviceEvents), [](const std::string& answer) {
        return answer.find(R"("Event": "usb-device-attached")") != std::string::npos &&
               answer.find(R"("HubSerialNumber": "SIM00001")") != std::string::npos;
    }));
}

TEST_F(ReadmeRack, ASecondRecorderOnTheSameDatabaseEndsWithStatusOne) {
    const std::unique_ptr<ShellProcess> recorder = Start(Example(kRecorder));
    ASSERT_TRUE(WaitForFile(RecorderLog(), "QuendariumRecorderService running")) << recorder->Output();
    // Taken while the first recorder is known to be running, as the state that the second one must
    // not disturb.
    const std::string log = TempFolder::Read(RecorderLog());
    const Ran second = Run(Example(kSecondRecorder), 30s);
    EXPECT_EQ(second.status, 1) << second.output;
    EXPECT_NE(second.output.find("QuendariumRecorderService"), std::string::npos) << second.output;
    // The first recorder may have added lines meanwhile, so only the earlier part is compared. A
    // second program that emptied or rewrote the log would change it.
    EXPECT_EQ(TempFolder::Read(RecorderLog()).substr(0, log.size()), log);
    EXPECT_EQ(Output(Example(kValidate)), "OK");
}

TEST_F(ReadmeRack, TheActionsProgramDrivesTheRack) {
    // The commands of one terminal: the PATH the first line sets holds for the others.
    const auto intents = [&](const char* command) { return Output(Example(kIntentsPath) + "; " + Example(command)); };
    EXPECT_EQ(intents(kIntentsVersion), "3.24.0-beta+110\n");
    const std::string hubs = intents(kIntentsHubs);
    // One line per hub and no heading, so three line ends stand for three hubs.
    EXPECT_EQ(Count(hubs, "\n"), 3u) << hubs;
    EXPECT_EQ(hubs.rfind("SIM00002\tBrisolt3-C10\tBrisolt3-C10 (SIM00002) @ ", 0), 0u) << hubs;
    // SIM00002 leads because of the descending sort by ports. The two Velquor8S hubs tie there,
    // and the second sort key puts SIM00001 before SIM00003.
    EXPECT_LT(hubs.find("\nSIM00001\t"), hubs.find("\nSIM00003\t")) << hubs;
    EXPECT_EQ(intents(kIntentsPortMode), "true\n");
    EXPECT_EQ(intents(kIntentsLed), "true\n");
    EXPECT_EQ(intents(kIntentsLegacy), "true\n");
    EXPECT_EQ(Type(kAttachPhone), "ok");
    EXPECT_TRUE(Until(Example(kIntentsPath) + "; " + Example(kIntentsDevices), [](const std::string& answer) {
        // The start of the list is compared: the phone must be its first entry, with the name and
        // the port given in the rack's attach line.
        return answer.rfind(R"([{"id":"PHONE1","title":"Pixel on port 3",)", 0) == 0;
    }));
    const std::string described = intents(kIntentsDescribe);
    EXPECT_NE(described.find("  led  QAPI_Get_LED_Control_RGB \"Set LED\" -> boolean\n"), std::string::npos)
        << described;
}

TEST_F(ReadmeRackLines, TheRackLinesChangeWhatTheServiceSees) {
    EXPECT_EQ(Type(kAttachPhone), "ok");
    EXPECT_TRUE(Until(Example(kRestPort), [](const std::string& answer) {
        return At(answer, {"result", "state", "attached"}) == "true";
    }));
    EXPECT_EQ(Type(kDetachPhone), "ok");
    EXPECT_TRUE(Until(Example(kRestPort), [](const std::string& answer) {
        return At(answer, {"result", "state", "attached"}) == "false";
    }));
    // The rack counts its hubs from 1, so "unplug 2" concerns SIM00002. Just the start of the
    // answer is compared, as more may follow the "ok".
    EXPECT_EQ(Type(kUnplug).rfind("ok", 0), 0u);
    EXPECT_TRUE(Until(Example(kHubs), [](const std::string& answer) { return answer.find("SIM00002") == std::string::npos; }));
    EXPECT_EQ(Type(kPlug).rfind("ok /dev/pts/", 0), 0u);
    EXPECT_TRUE(Until(Example(kHubs), [](const std::string& answer) { return answer.find("SIM00002") != std::string::npos; }));

    // A silent hub: unresponsive in the log, and out of the hub lists until it answers again. As a
    // user would type it, once the service has left the hub alone (its link closed after use).
    const std::string terminal = Terminal("SIM00003");
    // An empty name would make the search further down look for "[]" and wait in vain, so the test
    // stops here.
    ASSERT_FALSE(terminal.empty()) << m_rack->Output();
    // Marks the end of the log before the hubs are used once more. Without it, an idle message
    // from an earlier pause would satisfy the wait below, and the hub might still be open when it
    // is silenced.
    const std::size_t used = TempFolder::Read(ServiceLog()).size();
    Output(Example(kHubs));
    EXPECT_TRUE(Eventually([&] {
        const std::string log = TempFolder::Read(ServiceLog());
        return log.find("[" + terminal + "] LocalDevice::DoDeactivate() idle", used) != std::string::npos;
    }, 60s));
    EXPECT_EQ(Type(kClose), "ok");
    // The hub list opens every hub: SIM00003 is found silent, and left out.
    EXPECT_TRUE(Until(Example(kHubs), [](const std::string& answer) { return answer.find("SIM00003") == std::string::npos; }));
    const TextPattern unresponsive(R"(\] > Velquor8S \(SIM00003\) on /dev/pts/[0-9]+ \(UNRESPONSIVE)");
    EXPECT_TRUE(Eventually([&] { return unresponsive.Occurs(TempFolder::Read(ServiceLog())); }, 30s))
        << TempFolder::Read(ServiceLog());
    // A hub that the discovery wakes from its idle close is listed once it is read again,
    // which a busy machine may delay past the discovery's wait for it.
    EXPECT_TRUE(Eventually([&] { return Discovered() == std::vector<std::string>{"SIM00001", "SIM00002"}; }))
        << Output(Example(kDiscover));
    // Answering again, the hub has to return to the list without a restart of the service.
    EXPECT_EQ(Type(kOpenHub).rfind("ok /dev/pts/", 0), 0u);
    EXPECT_TRUE(Until(Example(kHubs), [](const std::string& answer) { return answer.find("SIM00003") != std::string::npos; }));

    // Type would return after the first line, while "status" prints one for each hub. The test
    // therefore remembers the position itself, then waits for SIM00003 and for the line end after
    // it, so the last line is complete.
    const std::size_t before = m_rack->Output().size();
    ASSERT_TRUE(m_rack->Type(RackLine(kRackStatus)));
    ASSERT_TRUE(m_rack->WaitForOutput(" SIM00003 ", 10s, before));
    ASSERT_TRUE(m_rack->WaitForOutput("\n", 10s, m_rack->Output().find(" SIM00003 ", before)));
    const std::string status = m_rack->Output().substr(before);
    const TextPattern line("^[123] SIM0000[123] /dev/pts/[0-9]+ plugged$");
    std::size_t lines = 0;
    // Steps from the start of one line to the next and ends when the position reaches the size of
    // the text. This needs a line end at the very end, since npos + 1 would be 0 and lead back to
    // the first line; the second wait above provides it.
    for (std::size_t at = 0; at < status.size(); at = status.find('\n', at) + 1, ++lines)
        EXPECT_TRUE(line.Matches(status.substr(at, status.find('\n', at) - at))) << status;
    EXPECT_EQ(lines, 3u) << status;
}

// ---- The test cloud ----

TEST_F(ReadmeTerminal, TheTestCloudReceivesTheRacksHubs) {
    // Built on ReadmeTerminal because ReadmeRack would start the service at once. Here the cloud
    // must answer and organisation.json must be in place before that.
    const std::unique_ptr<ShellProcess> rack = Start(Example(kRack));
    ASSERT_TRUE(rack->WaitForOutput("ready\n", 30s)) << rack->Output();
    const std::unique_ptr<ShellProcess> cloud = Start(Example(kTestCloud));
    ASSERT_TRUE(cloud->WaitForOutput("READY ", 60s)) << cloud->Output();
    EXPECT_NE(cloud->Output().find(R"({"https": )" + std::to_string(m_cloudPort) + R"(, "http": )" +
                                   std::to_string(m_cloudControlPort) + "}"),
              std::string::npos)
        << cloud->Output();

    Output(Example(kOrganisationFile));
    const fs::path organisations = Checkout() / "build/binaries/api-service/organisation.json";
    struct stat written {};
    ASSERT_EQ(::stat(organisations.c_str(), &written), 0);
    // The shell creates the file with 0666, and the umask 022 set in SetUp leaves 0644. This
    // confirms the starting point; the change to 0600 below would mean nothing without it.
    EXPECT_EQ(written.st_mode & 0777, 0644u);

    const std::unique_ptr<ShellProcess> service = Start(Example(kRunWithCloud));
    ASSERT_TRUE(WaitForFile(ServiceLog(), "QuendariumApiService running\n")) << service->Output();
    // At gives an empty text for a missing member, so the check passes once all three serial
    // numbers are under org1. A hub may arrive well after the service has started, hence the
    // longer limit.
    EXPECT_TRUE(Until(Example(kCloudState), [](const std::string& answer) {
        for (const char* serial : {"SIM00001", "SIM00002", "SIM00003"})
            if (At(answer, {"org1", "hubs", serial}).empty()) return false;
        return true;
    }, 90s));
    const std::string requests = Output(Example(kCloudRequests));
    EXPECT_NE(requests.find(R"("path": "/api/hardware/v1/hub")"), std::string::npos) << requests.substr(0, 2000);

    // The hand-written file holds the secret: the service made it its own, with one warning.
    struct stat read {};
    // The service has been through its start by now, so the mode is read again and compared with
    // the one seen before.
    ASSERT_EQ(::stat(organisations.c_str(), &read), 0);
    EXPECT_EQ(read.st_mode & 0777, 0600u);
    EXPECT_EQ(Count(TempFolder::Read(ServiceLog()), "organisation.json holds secrets but other users had access"), 1u);
}

// ---- Installing as a service ----

// As far as this machine allows: the README's lines run as root in a mount namespace of
// their own, where /opt, the unit folder, /usr/local/bin, /var/lib and /var/log are empty
// folders of the test's, and systemctl is a stand-in that records what it was asked.
TEST_F(ReadmeTerminal, InstallingAndRemovingWriteAndDeleteTheUnits) {
    // Mounting over the system's folders and making a mount namespace this way need root; other
    // users skip the test.
    if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
    const fs::path stand = Checkout() / "stand-ins";
    fs::create_directories(stand);
    const fs::path calls = Checkout() / "systemctl.calls";
    {
        // Adds its arguments to the calls file as one line. The final exit 0 is needed because the
        // test for "status" fails for other requests and would otherwise become the script's own
        // status. The stream is a temporary, closed at the end of the statement, so the script is
        // complete before it is used.
        std::ofstream(stand / "systemctl") << "#!/bin/sh\necho \"$*\" >> " << calls.string()
                                           << "\n[ \"$1\" = status ] && echo \"* $2.service - loaded\"\nexit 0\n";
        std::ofstream(stand / "sudo") << "#!/bin/sh\nexec \"$@\"\n";
    }
    // Without the execute permission the shell would pass over these files and find the system's
    // programs further along the PATH.
    fs::permissions(stand / "systemctl", fs::perms::owner_all);
    fs::permissions(stand / "sudo", fs::perms::owner_all);

    // With set -e the first failing command ends the script, so status 0 at the end means that the
    // steps went through.
    std::string script = "set -e\n";
    for (const char* folder : {"/opt", "/etc/systemd/system", "/usr/local/bin", "/var/lib", "/var/log"})
        script += std::string("[ -d ") + folder + " ] || { echo 'no folder " + folder + "'; exit 3; }\n" +
                  "mount -t tmpfs none " + folder + "\n";
    script += "export PATH=" + stand.string() + ":$PATH\n";
    // Prints a heading before the command, which divides the output for the searches below. The
    // text stands in single quotes, so a command added here must not contain any. Moved is not
    // applied: these lines have no documented port or /tmp path.
    const auto step = [&](const char* command) {
        script += "echo '== " + std::string(command) + "'\n" + Example(command) + "\n";
    };
    for (const char* command : {kInstallFolder, kInstallApi, kInstallRecorder, kInstallIntents, kInstallApiService,
                                kInstallRecorderService, kStatus})
        step(command);
    script += "echo '== units'\ncat /etc/systemd/system/com.quendarium.api.service "
              "/etc/systemd/system/com.quendarium.recorder.service\n"
              "test -x /usr/local/bin/Quendarium_Hub_API_Intents\n"
              "echo '== settings'\n/opt/quendarium/QuendariumApiService --debug-log=off\n";
    step(kRemoveRecorderService);
    step(kRemoveApiService);
    // The unit folder began as an empty mount, so after both removals ls must print nothing
    // between the two marks.
    script += "echo '== left'\nls /etc/systemd/system\necho end\n";
    const fs::path file = Checkout() / "install.sh";
    std::ofstream(file) << script;

    // Private propagation keeps the mounts inside the namespace: the real /opt and the other
    // folders are merely covered for this script, and the mounts go when it ends.
    ShellProcess namespaced("unshare --mount --propagation private /bin/bash " + file.string(), Checkout(),
                            Environment());
    const int status = namespaced.Wait(120s);
    const std::string& out = namespaced.Output();
    // Tells a machine that cannot run the test from a failed installation. A refused namespace or
    // a missing folder skips the test; another failing status is reported by the ASSERT below.
    if (status != 0 && (out.find("unshare failed") != std::string::npos || out.rfind("no folder ", 0) == 0))
        GTEST_SKIP() << "no mount namespace with the system's folders: " << out;
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Service successfully installed"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "Service successfully installed"), 2u) << out;
    EXPECT_EQ(Count(out, "Service successfully removed"), 2u) << out;
    // Cuts out the part between the two headings, so the expected lines must come from the unit
    // files and not from what the programs printed.
    const std::string units = out.substr(out.find("== units\n"), out.find("== settings\n") - out.find("== units\n"));
    for (const char* part : {"Description=Quendarium Hub API\n", "ExecStart=\"/opt/quendarium/QuendariumApiService\"\n",
                             "ExecStart=\"/opt/quendarium/QuendariumRecorderService\"\n", "Type=notify\n",
                             "StartLimitIntervalSec=0\n", "Restart=always\n", "RestartSec=5\n"})
        EXPECT_NE(units.find(part), std::string::npos) << part << "\n" << units;
    EXPECT_NE(out.find("in /var/lib/quendarium/quendarium.log.cfg"), std::string::npos) << out;
    EXPECT_NE(out.find("* com.quendarium.api.service - loaded"), std::string::npos) << out;
    // Nothing follows "end", so comparing the rest of the output shows that no unit file was left.
    EXPECT_EQ(out.substr(out.find("== left\n")), "== left\nend\n");
    // The whole record is compared, order included. Installing disables the unit, reloads and then
    // enables it; removing disables it and reloads. The recorder is removed first, as in the
    // README's order.
    EXPECT_EQ(TempFolder::Read(calls),
              "disable --now com.quendarium.api.service\n"
              "daemon-reload\nenable --now com.quendarium.api.service\n"
              "disable --now com.quendarium.recorder.service\n"
              "daemon-reload\nenable --now com.quendarium.recorder.service\n"
              "status com.quendarium.api com.quendarium.recorder\n"
              "disable --now com.quendarium.recorder.service\ndaemon-reload\n"
              "disable --now com.quendarium.api.service\ndaemon-reload\n");
}

}  // namespace
}  // namespace qdrm::test
