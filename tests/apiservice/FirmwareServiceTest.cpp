// Firmware updates through the real service: a client stores firmware files, updates a
// hub of a simulated rack whose hub plays the bootloader, follows the update and sees
// the hub leave the USB tree, come back and report its new firmware; a failed flash
// shows its error and the hub returns to service.
#include <set>
#include <thread>

#include "CurlRequest.h"
#include "FlashTestBed.h"
#include "JsonRpcOverHttp.h"
#include "ProcessUsage.h"
#include "RackService.h"
#include "firmware_updater/FirmwareFileRead.h"
#include "hubsim/SimulatedFirmware.h"
#include "qdrmlib/CompressedText.h"

namespace qdrm::test {
namespace {

class FirmwareService : public RackService {
protected:
    // The second hub has a display board.
    FirmwareService() {
        m_hubs = 2;
        m_portsPerHub = 8;
        m_models = "Velquor8S,Kestrin8 Charger";
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    }

    // Stores a firmware file of simulated images through the service, as a client does.
    std::string Add(const std::string& name, const std::vector<hubsim::SimulatedImage>& images) {
        std::string encoded;
        EXPECT_TRUE(base64::CompressAndEncode(encoded, hubsim::SimulatedFirmwareFile(images)));
        return Result("qdrm_firmware", R"(["add", ")" + name + R"(", ")" + encoded + R"("])");
    }
    std::filesystem::path FirmwareFolder() const { return Bin() / "firmware"; }
    std::string Result(const std::string& method, const std::string& params) {
        return JsonRpcResult(m_port, method, params);
    }

    // Polls "status" until an update that was seen running is over; the stages seen.
    std::set<std::string> FollowUpdate(const char* serial) {
        std::set<std::string> stages;
        EXPECT_TRUE(Eventually([&] {
            rapidjson::Document status;
            const std::string text = Result("qdrm_firmware", std::string(R"(["status", ")") + serial + R"("])");
            if (!json::ParseJSONFileText(status, text)) return false;
            if (status.IsObject() && status.HasMember("Stage")) {
                stages.insert(status["Stage"].GetString());
                if (m_runningStatus.empty()) m_runningStatus = text;
            }
            return status.IsFalse() && !stages.empty();
        }, 60s));
        return stages;
    }
    // The hub's record of its last update of `board`, compact; empty when it has none.
    std::string LastUpdate(const char* serial, const char* board) {
        rapidjson::Document history;
        const std::string text = Result("qdrm_firmware", std::string(R"(["history", ")") + serial + R"("])");
        if (!json::ParseJSONFileText(history, text) || !history.IsObject() || !history.HasMember(board)) return {};
        return json::ToString(history[board], false);
    }
    // Member names of an object text, in order.
    static std::vector<std::string> Members(const std::string& text) {
        rapidjson::Document document;
        std::vector<std::string> names;
        if (json::ParseJSONFileText(document, text) && document.IsObject())
            for (const auto& member : document.GetObject()) names.emplace_back(member.name.GetString());
        return names;
    }

    std::string m_runningStatus;
};

TEST_F(FirmwareService, UpdatesAHubThatRebootsIntoItsNewFirmware) {
    ASSERT_EQ(Add("hub-un-2.0.0", {Image("un", "2.0.0")}), "true");
    EXPECT_EQ(Result("qdrm_firmware", R"(["list"])"),
              R"([{"filename":"hub-un-2.0.0.enfir","versions":{"un":"2.0.0"},"version":"2.0.0"}])");
    const std::string handle = Result("qdrm_connection_open", R"(["SIM00001"])");
    EXPECT_EQ(Result("qdrm_connection_get", "[" + handle + R"(, "Firmware"])"), R"("1.79")");
    EXPECT_EQ(Result("qdrm_firmware", R"(["history", "SIM00001"])"), "null");

    // The bootloader takes its time to start, so that the update is seen running.
    ASSERT_EQ(Tell("hub 1 fault delay 1500 boot"), "ok");
    const std::size_t logBefore = Log().size();
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00001", {"un": "hub-un-2.0.0"}])"), "true");
    const std::set<std::string> stages = FollowUpdate("SIM00001");
    EXPECT_TRUE(stages.count("initialising")) << m_runningStatus;
    EXPECT_EQ(Members(m_runningStatus),
              (std::vector<std::string>{"Progress", "Stage", "Type", "Version", "PreviousVersion", "HostDevice",
                                        "HostSerial", "HostDescription", "Started"}))
        << m_runningStatus;

    rapidjson::Document history;
    ASSERT_TRUE(json::ParseJSONFileText(history, Result("qdrm_firmware", R"(["history", "SIM00001"])")));
    ASSERT_TRUE(history.IsObject() && history.HasMember("un")) << json::ToString(history, false);
    const rapidjson::Value& update = history["un"];
    EXPECT_EQ(Members(json::ToString(update, false)),
              (std::vector<std::string>{"Progress", "Stage", "Type", "Version", "PreviousVersion", "HostDevice",
                                        "HostSerial", "HostDescription", "Started", "Finished"}));
    EXPECT_EQ(std::string(update["Stage"].GetString()), "rebooted");
    EXPECT_EQ(std::string(update["Version"].GetString()), "2.0.0");
    EXPECT_EQ(std::string(update["PreviousVersion"].GetString()), "1.79");
    EXPECT_EQ(std::string(update["HostDevice"].GetString()), m_ports[0]);
    EXPECT_EQ(std::string(update["HostSerial"].GetString()), "SIM00001");
    EXPECT_GE(update["Finished"].GetInt64(), update["Started"].GetInt64());

    // The rebooted hub left the USB tree and came back; then it reports its new firmware.
    EXPECT_TRUE(LogShows("Marked hub SIM00001 as reconnected", logBefore)) << Log().substr(logBefore);
    EXPECT_TRUE(Eventually([&] {
        return Result("qdrm_connection_get", "[" + handle + R"(, "Firmware"])") == R"("2.0.0")";
    })) << Result("qdrm_connection_get", "[" + handle + R"(, "Firmware"])");
    // The hub's entries name the update it came back from.
    const std::string health = Result("qdrm_connection_get", "[" + handle + R"(, "Health"])");
    EXPECT_NE(health.find(R"("RecentFirmwareUpdate":{"Progress":100,"Stage":"rebooted")"), std::string::npos)
        << health;
    EXPECT_NE(Result("qdrm_discover", R"(["all"])").find(R"("RecentFirmwareUpdate")"), std::string::npos);
    EXPECT_EQ(Tell("hub 1 openers"), "most 1");

    // A flash that fails its final check: the error shows, and the hub returns to service
    // with the firmware it had.
    ASSERT_EQ(Add("hub-un-2.1.0", {Image("un", "2.1.0")}), "true");
    ASSERT_EQ(Tell("hub 1 fault delay 0 boot"), "ok");
    ASSERT_EQ(Tell("hub 1 boot crc"), "ok");
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", )" + handle + R"(, {"un": "hub-un-2.1.0.enfir"}])"), "true");
    FollowUpdate("SIM00001");
    ASSERT_TRUE(json::ParseJSONFileText(history, Result("qdrm_firmware", R"(["history", "SIM00001"])")));
    ASSERT_TRUE(history.IsObject() && history.HasMember("un")) << json::ToString(history, false);
    ASSERT_TRUE(history["un"].HasMember("Error")) << json::ToString(history, false);
    EXPECT_NE(std::string(history["un"]["Error"].GetString()).find("Failed to verify flash image"), std::string::npos);
    EXPECT_FALSE(history["un"].HasMember("Finished"));
    ASSERT_EQ(Tell("hub 1 boot clear"), "ok");
    // The hub, left in its bootloader, is rebooted by its link and answers commands again.
    const std::size_t failedAt = Log().size();
    EXPECT_TRUE(LogShows("Marked hub SIM00001 as reconnected", failedAt)) << Log().substr(failedAt);
    EXPECT_TRUE(Eventually([&] { return Result("qdrm_connection_cli", "[" + handle + R"(, "beep 5"])") == "[]"; }))
        << Result("qdrm_connection_cli", "[" + handle + R"(, "beep 5"])");
    EXPECT_EQ(Result("qdrm_connection_get", "[" + handle + R"(, "Firmware"])"), R"("2.0.0")");
    EXPECT_EQ(Result("qdrm_firmware", R"(["status", "SIM00001"])"), "false");
    EXPECT_EQ(Tell("hub 1 openers"), "most 1");
}

TEST_F(FirmwareService, RefusesUpdatesThatCannotStartAndKeepsNamesInTheFirmwareFolder) {
    ASSERT_EQ(Add("x", {Image("un", "2.0.0")}), "true");
    const std::string folder = FirmwareFolder().string();
    const std::string composite = Result("qdrm_connection_open", R"(["Dynamic:SIM00001:SIM00002"])");
    ASSERT_EQ(composite.find_first_not_of("0123456789"), std::string::npos) << composite;
    struct Case {
        std::string params;
        std::string error;
    };
    const Case cases[] = {
        {R"(["update", "SIM00001"])", R"({"code":-32602,"message":"Invalid params"})"},
        {R"(["update", "NOSUCHHUB", {"un": "x"}])",
         R"({"code":-10005,"message":"2nd argument should be either a connection handle or a hub serial number"})"},
        {R"(["update", "SIM00001", "x"])",
         R"({"code":-32602,"message":"Requires firmware filename and either 'charger' or 'display'"})"},
        {R"(["update", "SIM00001", {"un": 5}])",
         R"({"code":-32602,"message":"Usage: qdrm_firmware('update', {firmwareType1: <filename1> [, firmwareTypeN: <filenameN> [, ... ] ]}"})"},
        {R"(["update", "SIM00001", {"zz": "x"}])", R"({"code":-10011,"message":"Unrecognised firmware type : 'zz'"})"},
        {R"(["update", "SIM00001", {"zz": "gone"}])",
         R"({"code":-10011,"message":"Missing files: )" + folder + R"(/gone.enfir"})"},
        {R"(["update", "SIM00001", {"un": "b-gone", "db": "a-gone.enfir"}])",
         R"({"code":-10011,"message":"Missing files: )" + folder + "/a-gone.enfir|" + folder + R"(/b-gone.enfir"})"},
        // A name reaches only the folder's own file of its last component.
        {R"(["update", "SIM00001", {"un": "../y", "db": "/etc/y"}])",
         R"({"code":-10011,"message":"Missing files: )" + folder + R"(/y.enfir"})"},
        {R"(["update", "SIM00001", {}])",
         R"({"code":-32602,"message":"Requires previously added firmware filename and either 'charger' or 'display'"})"},
        {R"(["update", )" + composite + R"(, {"un": "../x"}])",
         R"({"code":-10010,"message":"Invalid device type for Dynamic:SIM00001:SIM00002"})"},
        {R"(["update", )" + composite + R"(, {"un": "/etc/x.enfir"}])",
         R"({"code":-10010,"message":"Invalid device type for Dynamic:SIM00001:SIM00002"})"},
        {R"(["status", 4711])", R"({"code":-10005,"message":"Invalid handle"})"},
        {R"(["status", true])", R"x({"code":-32602,"message":"Usage: qdrm_firmware('status', handle | serial_number)"})x"},
        {R"(["GET", "x"])",
         R"x({"code":-32602,"message":"Usage: qdrm_firmware('get' | 'add' | 'remove' | 'list' | 'update', 'status', 'history', args...)"})x"},
    };
    for (const Case& c : cases) EXPECT_EQ(Result("qdrm_firmware", c.params), c.error) << c.params;
    // A link in the folder, even to a stored file, is never followed.
    std::filesystem::create_symlink(FirmwareFolder() / "x.enfir", FirmwareFolder() / "link.enfir");
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00001", {"un": "link"}])"),
              R"({"code":-10011,"message":"Missing files: )" + folder + R"(/link.enfir"})");
    // A locked hub's port belongs to another program: the refusal names the lock, which a
    // client does not retry as "try again".
    ASSERT_EQ(Result("qdrm_connection_closeandlock", R"(["SIM00002"])"), "true");
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00002", {"un": "x"}])"),
              R"({"code":-10016,"message":"Hub is locked"})");
    ASSERT_EQ(Result("qdrm_connection_unlock", R"(["SIM00002"])"), "true");
    // Nothing was started, and a hub that no client opened is opened for the question.
    EXPECT_EQ(Result("qdrm_firmware", R"(["status", "SIM00002"])"), "false");
    EXPECT_EQ(Result("qdrm_firmware", R"(["history", "SIM00001"])"), "null");
}

TEST_F(FirmwareService, ManagesTheStoredFiles) {
    ASSERT_EQ(Add("hub-db-0.30", {Image("db", "0.30.1")}), "true");
    EXPECT_EQ(Add("hub-db-0.30.enfir", {Image("db", "0.30.1")}),
              R"({"code":-32603,"message":"Failed to add firmware file : File already exists - remove it first"})");
    EXPECT_EQ(Result("qdrm_firmware", R"(["list"])"),
              R"([{"filename":"hub-db-0.30.enfir","versions":{"db":"0.30.1"},"version":"0.30.1","displayVersion":"0.30.1"}])");

    // "get" takes the last component of the name, as every route does, ".enfir" added.
    const std::string content = Result("qdrm_firmware", R"(["get", "../../hub-db-0.30.enfir"])");
    ASSERT_EQ(content.front(), '"') << content;
    std::string text;
    ASSERT_TRUE(base64::DecodeAndDecompress(text, content.substr(1, content.size() - 2)));
    EXPECT_EQ(text, hubsim::SimulatedFirmwareFile({Image("db", "0.30.1")}));
    EXPECT_EQ(Result("qdrm_firmware", R"(["get", "hub-db-0.30"])"), content);
    EXPECT_EQ(Result("qdrm_firmware", R"(["get", "hub-db-0.31"])"), R"({"code":-10011,"message":"File not found"})");
    EXPECT_EQ(Result("qdrm_firmware", R"(["get", "firmware/"])"), R"({"code":-10011,"message":"File not found"})");
    // A link in the folder is never followed.
    std::filesystem::create_symlink(LogFile(), FirmwareFolder() / "log.enfir");
    EXPECT_EQ(Result("qdrm_firmware", R"(["get", "log.enfir"])"), R"({"code":-10011,"message":"File not found"})");

    EXPECT_EQ(Result("qdrm_firmware", R"(["remove", "hub-db-0.30"])"), "true");
    EXPECT_EQ(Result("qdrm_firmware", R"(["remove", "hub-db-0.30"])"), "true");
    EXPECT_EQ(Result("qdrm_firmware", R"(["list"])"), "[]");
    EXPECT_EQ(Result("qdrm_firmware", R"(["add", "y"])"),
              R"x({"code":-32602,"message":"Usage: qdrm_firmware('add', <filename>, <enfir-file-content, zipped and base64 encoded>)"})x");
    EXPECT_EQ(Result("qdrm_firmware", "[]"), R"({"code":-32602,"message":"Invalid params"})");
}

// A stored file of 16 MiB read over JSON-RPC is counted against the memory the connections
// share as it is made (compressed and in Base64, one text, held once): four readers at once
// keep the service within that memory, those it has no room for told so, and one alone
// gets it.
TEST_F(FirmwareService, ReadersOfALargeFileKeepToTheMemoryTheConnectionsShare) {
    if (kSanitizedAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    // Lines of hexadecimal digits, as firmware files hold them: they compress to about half.
    std::string content = "*format enfir\n";
    content.reserve(firmware_updater::kMaxFirmwareFileSize);
    std::uint32_t seed = 7;
    while (content.size() + 65 <= firmware_updater::kMaxFirmwareFileSize) {
        for (int i = 0; i < 64; ++i) content += "0123456789ABCDEF"[(seed = seed * 1103515245u + 12345u) >> 28];
        content += '\n';
    }
    m_folder.Write(FirmwareFolder() / "large.enfir", content);
    // The reply's result or error, or the status and text of an HTTP refusal.
    const auto read = [&] {
        HttpTestClient client(m_port);
        auto request = HttpTestClient::Get("/");
        request.set(boost::beast::http::field::content_type, "application/json");
        request.body() = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_firmware","params":["get","large"]})";
        const auto answer = client.Send(request) ? client.Read(std::chrono::seconds(60)) : std::nullopt;
        if (!answer) return std::string("<no answer>");
        rapidjson::Document reply;
        if (answer->result() != boost::beast::http::status::ok || !json::ParseJSONFileText(reply, answer->body()) ||
            !reply.IsObject())
            return std::to_string(answer->result_int()) + " " + answer->body();
        return json::ToString(reply.HasMember("result") ? reply["result"] : reply["error"], false);
    };
    const auto file = [&](const std::string& result) {
        std::string text;
        return result.size() > 2 && result.front() == '"' &&
               base64::DecodeAndDecompress(text, result.substr(1, result.size() - 2)) && text == content;
    };
    // Refused for the file, or for the text of the reply that would carry it.
    const auto noMemory = [](const std::string& result) {
        return result == R"({"code":-32000,"message":"The service has no memory to spare for the answer"})" ||
               result == "503 The service has no memory to spare for the answer";
    };

    const pid_t pid = m_service->Pid();
    // One reader alone: the service holds the file's one Base64 text, which the budget
    // counts, and the reply's text is made around it in its memory, not beside it.
    const double idle = ResidentMiB(pid);
    ResetPeakResident(pid);
    const std::string alone = read();
    ASSERT_TRUE(file(alone)) << alone.substr(0, 300);
    const double encoded = static_cast<double>(alone.size() - 2) / (1024 * 1024);
    EXPECT_LT(PeakResidentMiB(pid) - idle, encoded + 4.0) << "a Base64 text of " << encoded << " MiB";

    const double before = ResidentMiB(pid);
    ResetPeakResident(pid);
    std::vector<std::string> results(4);
    std::vector<std::thread> readers;
    for (std::string& result : results) readers.emplace_back([&] { result = read(); });
    for (auto& reader : readers) reader.join();
    const double peak = PeakResidentMiB(pid);
    std::size_t whole = 0;
    for (const std::string& result : results) {
        if (file(result))
            ++whole;
        else
            EXPECT_TRUE(noMemory(result)) << result.substr(0, 300);
    }
    EXPECT_GE(whole, 1u);
    // The 32 MiB of the connections, and some for the rest of the requests' work.
    EXPECT_LT(peak - before, 40.0) << "from " << before << " MiB";

    EXPECT_TRUE(file(read()));
}

TEST_F(FirmwareService, LinksAndFilesAboveTheCapAreRefusedByEveryRoute) {
    ASSERT_EQ(Add("hub-db-0.30", {Image("db", "0.30.1")}), "true");
    // A link in the folder to a stored file, and a file put there by hand above the cap.
    std::filesystem::create_symlink(FirmwareFolder() / "hub-db-0.30.enfir", FirmwareFolder() / "link.enfir");
    const auto large = FirmwareFolder() / "large.enfir";
    m_folder.Write(large, hubsim::SimulatedFirmwareFile({Image("db", "0.30.2")}));
    std::filesystem::resize_file(large, firmware_updater::kMaxFirmwareFileSize + 1);
    // "<status> <body>", a JSON body in its compact form (the service indents it).
    const auto rest = [&](const std::string& name) {
        const CurlReply reply = CurlRequest(m_port, "GET", "/api/v1/firmware/files/" + name);
        rapidjson::Document document;
        const bool isJson = reply.type == "application/json" && json::ParseJSONText(document, reply.body);
        return std::to_string(reply.status) + " " + (isJson ? json::ToString(document, false) : reply.body);
    };
    const std::string folder = FirmwareFolder().string();
    struct Case {
        std::string name, jsonRpc, rest;
    };
    const Case cases[] = {
        {"link.enfir", R"({"code":-10011,"message":"File not found"})",
         R"(404 {"error":{"code":404,"message":"Failed to read firmware file","detail":"Failed to get firmware file: No such file or directory"}})"},
        {"large", R"({"code":-10011,"message":"Error reading file: File too large"})",
         R"(400 {"error":{"code":400,"message":"Failed to read firmware file","detail":"Failed to get firmware file: File too large"}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Result("qdrm_firmware", R"(["get", ")" + c.name + R"("])"), c.jsonRpc) << c.name;
        EXPECT_EQ(rest(c.name), c.rest) << c.name;
    }
    // An update reads neither.
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00001", {"db": "link"}])"),
              R"({"code":-10011,"message":"Missing files: )" + folder + R"(/link.enfir"})");
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00001", {"db": "large"}])"),
              R"({"code":-10011,"message":"Error reading file )" + folder + R"(/large.enfir: File too large"})");
    // The stored file itself is served by both.
    EXPECT_EQ(rest("hub-db-0.30"), "200 " + hubsim::SimulatedFirmwareFile({Image("db", "0.30.1")}));
    EXPECT_EQ(Result("qdrm_firmware", R"(["get", "hub-db-0.30.enfir"])").front(), '"');
}

TEST_F(FirmwareService, ABoardWhoseFileHoldsNoImageForItIsAFailureNamingBoardAndFile) {
    // The hub has the display board asked for, but the file only main-board firmware.
    ASSERT_EQ(Add("hub-un-2.0.0", {Image("un", "2.0.0")}), "true");
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00002", {"db": "hub-un-2.0.0"}])"), "true");
    rapidjson::Document history;
    ASSERT_TRUE(Eventually([&] {
        return json::ParseJSONFileText(history, Result("qdrm_firmware", R"(["history", "SIM00002"])")) &&
               history.IsObject();
    })) << Log();
    ASSERT_TRUE(history.HasMember("db")) << json::ToString(history, false);
    const rapidjson::Value& update = history["db"];
    ASSERT_TRUE(update.HasMember("Error")) << json::ToString(update, false);
    EXPECT_STREQ(update["Error"].GetString(), "No firmware for the display board ('db') in hub-un-2.0.0.enfir");
    EXPECT_FALSE(update.HasMember("Finished")) << json::ToString(update, false);
    // Nothing was flashed, and the hub never left its command line.
    const std::string handle = Result("qdrm_connection_open", R"(["SIM00002"])");
    EXPECT_EQ(Result("qdrm_connection_get", "[" + handle + R"(, "Firmware"])"), R"("1.79")");
    const std::string commands = TellAll("hub 2 commands");
    EXPECT_EQ(Count(commands, "boot"), 0u) << commands;
    EXPECT_EQ(Count(commands, "displayupdate"), 0u) << commands;
    EXPECT_EQ(Result("qdrm_firmware", R"(["status", "SIM00002"])"), "false");
}

// Hub 1 has a proxy board; its main board's firmware before 2.0 knows neither "health"
// nor the proxy board's commands. Its 5 V rail is over its limit.
class FirmwareThatGainsReadings : public FirmwareService {
protected:
    FirmwareThatGainsReadings() {
        m_hubs = 1;
        m_models = "Brisolt3-C10";
        m_rackLinesFirst = {"hub 1 lacks health 2.0", "hub 1 lacks proxy 2.0", "hub 1 health 5v-flags 2"};
    }
    std::string Get(const std::string& key) {
        return Result("qdrm_connection_get", R"(["SIM00001", ")" + key + R"("])");
    }
    bool HealthUnavailable() {
        return Result("qdrm_discover", R"(["all"])").find(R"("HealthUnavailable":true)") != std::string::npos;
    }
    // How often the hub received the command since its commands were last cleared.
    std::size_t Asked(const std::string& command) {
        return Count("\n" + TellAll("hub 1 commands"), "\n" + command + "\n");
    }
    // The same after the last reboot command among them; 0 before any.
    std::size_t AskedAfterReboot(const std::string& command) {
        const std::string commands = "\n" + TellAll("hub 1 commands");
        const std::size_t reboot = commands.rfind("\nreboot\n");
        return reboot == std::string::npos ? 0 : Count(commands.substr(reboot), "\n" + command + "\n");
    }
    static constexpr const char* kRefused =
        R"({"code":-10003,"message":"Key not found - The hub gives no health readings"})";
};

// What the hub refused is asked again after every update: one that fails on the way
// leaves the old firmware's refusal; once the hub runs firmware that knows them, its
// health keys, its REST entry and its discover entry follow within seconds, and its
// proxy board is polled, with no restart.
TEST_F(FirmwareThatGainsReadings, ReadingsFollowTheFirmwareTheHubIsUpdatedTo) {
    ASSERT_TRUE(Eventually([&] { return Get("Firmware") == R"("1.79")"; })) << Get("Firmware");
    EXPECT_EQ(Get("FiveVoltRail_V"), kRefused);
    EXPECT_TRUE(HealthUnavailable());
    ASSERT_EQ(Add("hub-un-2.0.0", {Image("un", "2.0.0")}), "true");

    ASSERT_EQ(Tell("hub 1 boot crc"), "ok");
    ASSERT_EQ(Tell("hub 1 clear-commands"), "ok");
    const std::size_t logBefore = Log().size();
    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00001", {"un": "hub-un-2.0.0"}])"), "true");
    FollowUpdate("SIM00001");
    const std::string failed = LastUpdate("SIM00001", "un");
    EXPECT_NE(failed.find("Failed to verify flash image"), std::string::npos) << failed;
    ASSERT_EQ(Tell("hub 1 boot clear"), "ok");
    // The service brings the hub out of the bootloader it was left in by rebooting it; the
    // hub leaves the USB tree and comes back. The next update begins after that return,
    // which would otherwise come in the middle of it.
    ASSERT_TRUE(LogShows("Marked hub SIM00001 as reconnected", logBefore, 90s))
        << "the hub's return to the USB tree was not seen; the rack has it " << Tell("status")
        << "\ncommands:\n" << TellAll("hub 1 commands") << "\nservice log:\n" << Log().substr(logBefore);
    // Back on the firmware it had, the hub is asked again what it refused. The service may
    // have asked before the wait above ended: the commands are counted from its reboot.
    EXPECT_TRUE(Eventually([&] { return AskedAfterReboot("health") >= 1 && Get("Firmware") == R"("1.79")"; }, 60s))
        << Get("Firmware") << "\ncommands:\n" << TellAll("hub 1 commands") << "\nservice log:\n"
        << Log().substr(logBefore);
    EXPECT_EQ(Get("FiveVoltRail_V"), kRefused) << "the old firmware refuses it still";
    EXPECT_TRUE(HealthUnavailable());

    EXPECT_EQ(Result("qdrm_firmware", R"(["update", "SIM00001", {"un": "hub-un-2.0.0"}])"), "true");
    FollowUpdate("SIM00001");
    // The update ended done, and the hub's bootloader started the image it was given:
    // otherwise there is no new firmware for the readings to follow.
    const std::string update = LastUpdate("SIM00001", "un");
    ASSERT_NE(update.find(R"("Stage":"rebooted")"), std::string::npos)
        << "the update failed: " << update << "\n" << Log().substr(logBefore);
    std::string boot;
    ASSERT_TRUE(Eventually(
        [&] { return (boot = TellAll("hub 1 boot status")).find("firmware 2.0.0") != std::string::npos; }, 60s))
        << "the update was reported done (" << update << "), but the hub never started its new firmware:\n"
        << boot << "\ncommands:\n" << TellAll("hub 1 commands") << "\nservice log:\n" << Log().substr(logBefore);
    const auto updated = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return Get("FiveVoltRail_V") == "5.12"; }, 30s)) << Get("FiveVoltRail_V");
    EXPECT_LT(std::chrono::steady_clock::now() - updated, 30s);
    EXPECT_EQ(Get("Firmware"), R"("2.0.0")");
    EXPECT_EQ(Get("FiveVoltRail_flags"), R"("OV")");
    EXPECT_FALSE(HealthUnavailable());
    rapidjson::Document entry;
    ASSERT_TRUE(json::ParseJSONFileText(entry, CurlRequest(m_port, "GET", "/api/v1/hubs/SIM00001").body));
    ASSERT_TRUE(entry.IsObject() && entry.HasMember("result")) << json::ToString(entry, false);
    EXPECT_NE(json::ToString(entry["result"], false).find(R"("flags":{"5v":["over-voltage"]})"), std::string::npos)
        << json::ToString(entry, false);
    ASSERT_EQ(Tell("hub 1 clear-commands"), "ok");
    EXPECT_TRUE(Eventually([&] { return Asked("proxy state") >= 2; })) << "the proxy board is not polled";
}

}  // namespace
}  // namespace qdrm::test
