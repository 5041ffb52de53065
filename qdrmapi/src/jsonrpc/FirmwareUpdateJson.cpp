// Firmware updates of hubs over JSON-RPC: starting one, the status object of an
// update, the update members of a hub's entry, and the firmware type codes.
#include <set>

#include "LogSections.h"
#include "firmware_updater/FirmwareClass.h"
#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

std::int64_t SecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

// Several codes share one board: "un", "ps", "pd" and "st" all give MainBoard, so the code a
// client sent can't be recovered from the type alone. The match is case-sensitive. Null, empty or
// unknown text gives None, which StartFirmwareUpdate answers with an error.
FirmwareType JsonRpcApi::GetFirmwareUpdateTypesFromString(const char* code) {
    const std::string_view text = code ? code : "";
    if (text == "un" || text == "ps" || text == "pd" || text == "st") return FirmwareType::MainBoard;
    if (text == "db") return FirmwareType::DisplayBoard;
    if (text == "mc") return FirmwareType::ProxyBoard;
    return FirmwareType::None;
}

// The reverse mapping is narrower: MainBoard comes back as "un", and "all" is not a code that
// GetFirmwareUpdateTypesFromString accepts. A combination of boards without a case of its own
// falls to "none".
const char* JsonRpcApi::GetFirmwareTypeString(FirmwareType type) {
    switch (type) {
        case FirmwareType::MainBoard: return "un";
        case FirmwareType::DisplayBoard: return "db";
        case FirmwareType::ProxyBoard: return "mc";
        case FirmwareType::All: return "all";
        default: return "none";
    }
}

// Given a hub, a main board is named by the hub's own form factor: for a form factor of "pd" the
// text is "pd", not "un". A null hub or an empty form factor falls back to the fixed code.
std::string JsonRpcApi::GetFirmwareTypeString(const LocalDevice* hub, FirmwareType type) {
    if (type == FirmwareType::MainBoard && hub) {
        std::string code = hub->GetData_id()->m_formFactor;
        if (!code.empty()) return code;
    }
    return GetFirmwareTypeString(type);
}

// Adds one entry per firmware code of the file to `versions`, overwriting an equal code and
// leaving other entries alone. When the file can't be read the map is untouched, since it is
// filled only after the read succeeded, and `error` holds the exception's text.
bool JsonRpcApi::ReadFirmwareVersion(std::map<std::string, std::string>& versions, const std::string& path,
                                     std::string& error) {
    error.clear();
    const lib::TaskManager::WaitingScope waiting;
    firmware_updater::FirmwareClass file;
    try {
        file.ReadFirmwareFile(path);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    for (const auto& [code, images] : file.m_firmware) versions[code] = file.GetVersion(code);
    return true;
}

// Writes the status object for both the running and the recent update. `hub` may be null: the host
// members are then still written, from a default descriptor and empty text, so a client finds the
// same host members either way.
void JsonRpcApi::PopulateFirmwareUpdateStatus(const LocalDevice* hub, const FirmwareUpdateResult& update,
                                              json::ValueReference target) {
    // One copy serves every member, so progress, stage and error come from the same Get call even
    // while the update runs on.
    const FirmwareUpdateResult::Values values = update.Get();
    target["Progress"] = values.m_progress;
    target["Stage"] = GetFirmwareUpdateStageStringLower(values.m_stage);
    target["Type"] = GetFirmwareTypeString(hub, values.m_type);
    target["Version"] = values.m_version;
    target["PreviousVersion"] = values.m_previousVersion;
    const common::ConnectionDescriptor descriptor = hub ? hub->CopyDescriptor() : common::ConnectionDescriptor();
    target["HostDevice"] = descriptor.GetAddress();
    std::string serial = descriptor.GetSerialNumber();
    if (serial.empty() && hub) serial = hub->GetData_id()->m_serialNumber;
    target["HostSerial"] = serial;
    target["HostDescription"] = hub ? hub->GetData_id()->m_model : std::string();
    target["Started"] = SecondsSinceEpoch(values.m_started);
    // A default time_point, the epoch itself, marks an update that has not finished: the member is
    // then left out rather than sent as 0.
    if (values.m_finished != std::chrono::system_clock::time_point{})
        target["Finished"] = SecondsSinceEpoch(values.m_finished);
    if (!values.m_error.empty()) target["Error"] = values.m_error;
}

void JsonRpcApi::PopulateFirmwareUpdateInformation(const DeviceHandle& hub, json::ValueReference target,
                                                   const char* logName) {
    // An empty handle or another kind of device makes the cast give null, and `target` is left as
    // it was.
    const auto* local = dynamic_cast<const LocalDevice*>(hub.get());
    if (!local) return;
    if (const auto current = local->GetCurrentFirmwareUpdate())
        PopulateFirmwareUpdateStatus(local, *current, target["CurrentFirmwareUpdate"]);
    const Device::FirmwareUpdateResults results = local->GetFirmwareUpdateResults();
    if (results.empty()) return;
    const std::string code = local->GetData_id()->m_formFactor;
    // The form factor picks which board's result counts as the recent one: a hub of form factor
    // "st" looks under MainBoard, and an unknown form factor looks under None.
    const auto found = results.find(GetFirmwareUpdateTypesFromString(code.c_str()));
    if (found == results.end() || !found->second) return;
    const FirmwareUpdateResult::Values values = found->second->Get();
    // The age runs from the finish, or from the start when no finish is recorded. Started at 10:00
    // and finished at 10:05, an update is 2 minutes old at 10:07.
    const auto since = values.m_finished != std::chrono::system_clock::time_point{} ? values.m_finished : values.m_started;
    std::string age;
    chrono::PrettyDuration(age, std::chrono::system_clock::now() - since);
    QDRM_LOG_DEBUG(kClientSection, "[%s] Found recent firmware update (age: %s)", logName, age.c_str());
    QDRM_LOG_DEBUG(kClientSection, "[%s] Adding info for recent firmware update to %s", logName,
                   PrintableText(values.m_version).c_str());
    json::ValueReference recent = target["RecentFirmwareUpdate"];
    PopulateFirmwareUpdateStatus(local, *found->second, recent);
    // Gone from the USB tree after the update: the hub is rebooting into its new firmware.
    const auto tree = IUSBTreeLookup::Current();
    if (tree && !tree->FindNodeByConnectionDescriptor(local->CopyDescriptor())) recent["Rebooting"] = true;
}

// Takes the hub as the second param and an object of firmware code to filename as the third. The
// files are checked before the hub's lock and readiness, and the update starts only when every
// member passed. A result of true means that the update was started, not that it succeeded.
void JsonRpcApi::StartFirmwareUpdate(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray() || params->Size() < 3) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    DeviceHandle hub = GetOpenedDeviceFromParam(params[1]);
    // A handle number must already be open, but a string gets this second lookup, which can open
    // the hub by its serial number.
    if (!hub && params[1]->IsString()) {
        if (CoreDiscovery* discovery = CoreDiscovery::Instance())
            hub = discovery->GetOrOpenDeviceBySerialNumber({params[1]->GetString(), params[1]->GetStringLength()});
    }
    if (!hub)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidHandle,
                            "2nd argument should be either a connection handle or a hub serial number");
    const json::ConstValueReference requested = params[2];
    if (!requested->IsObject())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                            "Requires firmware filename and either 'charger' or 'display'");

    FirmwareUpdateData::Files files;
    std::uint32_t boards = 0;
    std::set<std::string> missing;
    for (const auto& member : requested->GetObject()) {
        if (!member.value.IsString())
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                                "Usage: qdrm_firmware('update', {firmwareType1: <filename1> [, firmwareTypeN: "
                                "<filenameN> [, ... ] ]}");
        // Only a file of the firmware folder is ever read: a name is cut to its last component.
        std::filesystem::path path;
        const boost::system::error_code stored = FirmwareFileStore::FindStoredFile(
            path, {member.value.GetString(), member.value.GetStringLength()});
        // Missing names are gathered instead of ending the loop, so one reply can list them all;
        // the set sorts them and drops duplicates. Other failures end the call at once.
        if (stored == boost::system::errc::invalid_argument || stored == boost::system::errc::no_such_file_or_directory) {
            missing.insert(path.string());
            continue;
        }
        if (stored)
            return JsonSetError(reply, JsonRpcApiErrorCodes::FirmwareFileError, "Error reading file %s: %s",
                                path.c_str(), stored.message().c_str());
        const FirmwareType type = GetFirmwareUpdateTypesFromString(member.name.GetString());
        if (type == FirmwareType::None)
            return JsonSetError(reply, JsonRpcApiErrorCodes::FirmwareFileError, "Unrecognised firmware type : '%s'",
                                member.name.GetString());
        // Two codes of the same board, such as "un" and "pd", share one slot, and the later
        // member's file replaces the earlier one.
        files[type] = path.string();
        boards |= static_cast<std::uint32_t>(type);
    }
    if (!missing.empty()) {
        std::string text = "Missing files: ";
        for (auto it = missing.begin(); it != missing.end(); ++it) text += (it == missing.begin() ? "" : "|") + *it;
        // The text holds names from the client, so it goes through "%s": a percent sign in a name
        // would otherwise be read as a format. Missing a.bin and b.bin give "Missing files:
        // a.bin|b.bin".
        return JsonSetError(reply, JsonRpcApiErrorCodes::FirmwareFileError, "%s", text.c_str());
    }
    // Reached by an empty object, as each member has by now added a board, been listed as missing
    // or ended the call.
    if (boards == 0)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                            "Requires previously added firmware filename and either 'charger' or 'display'");
    auto* local = dynamic_cast<LocalDevice*>(hub.get());
    if (!local)
        return JsonSetError(reply, JsonRpcApiErrorCodes::FirmwareUpdateError, "Invalid device type for %s",
                            hub->CopyDescriptor().GetSerialNumber().c_str());
    // A locked hub's port belongs to another program: the refusal says so, as REST's does,
    // and is no "try again" that a client would repeat for ever.
    if (hub->IsLocked()) return JsonSetError(reply, JsonRpcApiErrorCodes::HubLocked);
    if (!hub->WaitForDataReady()) return JsonSetError(reply, JsonRpcApiErrorCodes::SystemNotReady);
    // The outcome is the update's own record; the text here only tells a refusal.
    const auto refusal = std::make_shared<std::string>();
    if (!local->StartFirmwareUpdate(files, static_cast<FirmwareType>(boards), refusal))
        return JsonSetError(reply, JsonRpcApiErrorCodes::FirmwareUpdateError, "%s", refusal->c_str());
    reply["result"] = true;
}

}  // namespace qdrm::api
