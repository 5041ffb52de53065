// The JSON of firmware updates: type codes, the status object of one update, and the
// update members of a hub's entry.
#include <gtest/gtest.h>

#include "FakeUSBTree.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

using api::FirmwareType;
using api::FirmwareUpdateResult;
using api::JsonRpcApi;
using Stage = firmware_updater::FirmwareUpdateStage;

// A hub that is not connected, with the update state a test gives it.
class UpdatedHub : public api::LocalDevice {
public:
    UpdatedHub() : LocalDevice(Descriptor()) {
        auto id = GetData_id();
        id->m_formFactor = "ps";
        id->m_model = "Marwen-C4";
        // This differs from the serial number of the descriptor. Status objects show SIM00007, so
        // IDSERIAL in one would mean that the wrong source was read.
        id->m_serialNumber = "IDSERIAL";
    }
    // Both overrides return the public members below, so a test sets the update state by assigning
    // to them.
    std::shared_ptr<FirmwareUpdateResult> GetCurrentFirmwareUpdate() const override { return m_current; }
    FirmwareUpdateResults GetFirmwareUpdateResults() const override { return m_results; }

    static common::ConnectionDescriptor Descriptor() {
        common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, "/dev/ttyHUB");
        descriptor.SetSerialNumber("SIM00007");
        return descriptor;
    }

    std::shared_ptr<FirmwareUpdateResult> m_current;
    FirmwareUpdateResults m_results;
};

// The expected texts rely on the fixed values here: a start at 1700000000 and, for a finished
// update, an end 30 seconds later at 1700000030. Without finished, m_finished keeps its default
// and the status has no "Finished" member.
std::shared_ptr<FirmwareUpdateResult> Update(FirmwareType type, Stage stage, bool finished, const char* error = "") {
    FirmwareUpdateResult::Values values;
    values.m_type = type;
    values.m_stage = stage;
    values.m_progress = 40;
    values.m_version = "2.1.0";
    values.m_previousVersion = "2.0.0";
    values.m_started = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    if (finished) values.m_finished = values.m_started + std::chrono::seconds(30);
    values.m_error = error;
    return std::make_shared<FirmwareUpdateResult>(values);
}

// The hub may be null; the status then keeps its host members but leaves them empty.
std::string Status(const api::LocalDevice* hub, const FirmwareUpdateResult& update) {
    json::DocumentCreator document;
    JsonRpcApi::PopulateFirmwareUpdateStatus(hub, update, json::ValueReference(document));
    return json::ToString(document.GetDocument(), false);
}

TEST(FirmwareJson, TypeCodesAreExactAndCaseSensitive) {
    EXPECT_EQ(JsonRpcApi::GetFirmwareUpdateTypesFromString("un"), FirmwareType::MainBoard);
    // "un" and "st" both read as the main board, so a code that was read cannot be recovered from
    // the type alone.
    EXPECT_EQ(JsonRpcApi::GetFirmwareUpdateTypesFromString("st"), FirmwareType::MainBoard);
    EXPECT_EQ(JsonRpcApi::GetFirmwareUpdateTypesFromString("mc"), FirmwareType::ProxyBoard);
    EXPECT_EQ(JsonRpcApi::GetFirmwareUpdateTypesFromString("UN"), FirmwareType::None);
    // Reading and writing are not symmetric: All is written as "all", but that text is not read
    // back as a type.
    EXPECT_EQ(JsonRpcApi::GetFirmwareUpdateTypesFromString("all"), FirmwareType::None);
    EXPECT_STREQ(JsonRpcApi::GetFirmwareTypeString(FirmwareType::DisplayBoard), "db");
    EXPECT_STREQ(JsonRpcApi::GetFirmwareTypeString(FirmwareType::All), "all");
    EXPECT_STREQ(JsonRpcApi::GetFirmwareTypeString(static_cast<FirmwareType>(3)), "none");
    EXPECT_STREQ(JsonRpcApi::GetFirmwareTypeString(static_cast<FirmwareType>(9)), "none");
}

TEST(FirmwareJson, TheMainBoardGoesByTheHubsOwnCodeAndByUnWithoutOne) {
    // The pool is declared before the hub and so outlives it.
    ScopedJobPool pool;
    UpdatedHub hub;
    // The code "ps" is the hub's m_formFactor. It replaces the general code for the main board
    // only, and the proxy board stays "mc".
    EXPECT_EQ(JsonRpcApi::GetFirmwareTypeString(&hub, FirmwareType::MainBoard), "ps");
    EXPECT_EQ(JsonRpcApi::GetFirmwareTypeString(&hub, FirmwareType::ProxyBoard), "mc");
    hub.GetData_id()->m_formFactor.clear();
    // Never a member without a name in "history".
    EXPECT_EQ(JsonRpcApi::GetFirmwareTypeString(&hub, FirmwareType::MainBoard), "un");
}

TEST(FirmwareJson, StatusObjectsShowTheHubsOwnCodeAndOnlyWhatHappened) {
    ScopedJobPool pool;
    UpdatedHub hub;
    // The update is still running and its error text is empty, so neither "Finished" nor "Error"
    // appears.
    EXPECT_EQ(Status(&hub, *Update(FirmwareType::MainBoard, Stage::Updating, false)),
              R"({"Progress":40,"Stage":"updating","Type":"ps","Version":"2.1.0","PreviousVersion":"2.0.0",)"
              R"("HostDevice":"/dev/ttyHUB","HostSerial":"SIM00007","HostDescription":"Marwen-C4","Started":1700000000})");
    EXPECT_EQ(Status(&hub, *Update(FirmwareType::DisplayBoard, Stage::Rebooted, true, "went wrong")),
              R"({"Progress":40,"Stage":"rebooted","Type":"db","Version":"2.1.0","PreviousVersion":"2.0.0",)"
              R"("HostDevice":"/dev/ttyHUB","HostSerial":"SIM00007","HostDescription":"Marwen-C4","Started":1700000000,)"
              R"("Finished":1700000030,"Error":"went wrong"})");
    // Stage 8 has no name and is shown as "None". Without a hub the main board falls back to "un".
    EXPECT_EQ(Status(nullptr, *Update(FirmwareType::MainBoard, static_cast<Stage>(8), false)),
              R"({"Progress":40,"Stage":"None","Type":"un","Version":"2.1.0","PreviousVersion":"2.0.0",)"
              R"("HostDevice":"","HostSerial":"","HostDescription":"","Started":1700000000})");
}

TEST(FirmwareJson, AHubEntryShowsTheRunningUpdateAndTheLastOfItsOwnBoard) {
    ScopedJobPool pool;
    ScopedUSBTree tree;
    UpdatedHub hub;
    api::DeviceAccessor accessor(&hub);
    const api::DeviceHandle handle(&accessor);
    // Each call fills a new document, so nothing from an earlier state can remain in a later text.
    // The hub is read again each time, which lets the test change its members between calls.
    const auto entry = [&] {
        json::DocumentCreator document;
        JsonRpcApi::PopulateFirmwareUpdateInformation(handle, json::ValueReference(document), "test");
        return json::ToString(document.GetDocument(), false);
    };
    EXPECT_EQ(entry(), "{}");
    // Another board's update is history only.
    hub.m_results[FirmwareType::DisplayBoard] = Update(FirmwareType::DisplayBoard, Stage::Rebooted, true);
    EXPECT_EQ(entry(), "{}");

    // A running update and the last finished one of the same board appear side by side, each under
    // its own member.
    hub.m_current = Update(FirmwareType::MainBoard, Stage::Erasing, false);
    hub.m_results[FirmwareType::MainBoard] = Update(FirmwareType::MainBoard, Stage::Rebooted, true);
    const std::string text = entry();
    // Position 0 means that the running update has to be the first member of the entry.
    EXPECT_EQ(text.find(R"({"CurrentFirmwareUpdate":{"Progress":40,"Stage":"erasing")"), 0u) << text;
    // Not in the USB tree after its update: the hub is rebooting.
    EXPECT_NE(text.find(R"("RecentFirmwareUpdate":{"Progress":40,"Stage":"rebooted")"), std::string::npos) << text;
    // The closing braces belong to the check: "Rebooting" has to be the last member of the recent
    // update, and that update the last member of the entry.
    EXPECT_NE(text.find(R"("Finished":1700000030,"Rebooting":true}})"), std::string::npos) << text;

    // This is the port in the hub's descriptor. Once a device in the tree has it, the hub counts
    // as back and the flag disappears.
    tree->Add(0x20100000)->SetVirtualSerialPort("/dev/ttyHUB");
    EXPECT_EQ(entry().find("Rebooting"), std::string::npos);
}

TEST(FirmwareJson, ReadsTheVersionsOfAFirmwareFile) {
    std::map<std::string, std::string> read;
    // The text is not empty at the start, so the check below shows that a successful read clears
    // it.
    std::string failure = "old";
    EXPECT_TRUE(JsonRpcApi::ReadFirmwareVersion(read, QDRM_FIRMWARE_FIXTURES "/hub-multi-2.0.enfir", failure));
    EXPECT_EQ(failure, "");
    ASSERT_EQ(read.size(), 2u);
    // std::map keeps its keys sorted, so "db" comes first and "mc" last, whatever their order in
    // the file.
    EXPECT_EQ(read.begin()->first, "db");
    EXPECT_EQ(read.rbegin()->first, "mc");

    TempFolder folder;
    std::map<std::string, std::string> versions;
    std::string error;
    // The file is never created. The error has to name it, and the map must stay empty so that a
    // failure leaves no versions behind.
    EXPECT_FALSE(JsonRpcApi::ReadFirmwareVersion(versions, (folder.Path() / "missing.enfir").string(), error));
    EXPECT_NE(error.find("missing.enfir"), std::string::npos) << error;
    EXPECT_TRUE(versions.empty());
}

}  // namespace
}  // namespace qdrm::test
