// A hub's firmware update: started from stored firmware files, and its progress.
#include <chrono>
#include <filesystem>
#include <map>

#include "RestReplies.h"
#include "RestResolvers.h"
#include "qdrmapi/device/FirmwareType.h"
#include "qdrmapi/device/FirmwareUpdateData.h"
#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmapi/device/FirmwareUpdateStart.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

namespace {

using FirmwareFiles = FirmwareUpdateData::Files;

// Long enough for the update's task to take the hub's port.
constexpr auto kStartTimeout = std::chrono::seconds(5);

std::int64_t Microseconds(std::chrono::system_clock::time_point time) {
    // Counted from the clock's epoch, so a time 1.5 seconds after it gives 1500000.
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

FirmwareType BoardOf(std::string_view type) {
    if (type == "db") return FirmwareType::DisplayBoard;
    if (type == "mc") return FirmwareType::ProxyBoard;
    // Any type other than the two above selects the main board, whatever its text.
    return FirmwareType::MainBoard;
}

// Null stands for an entry that is not an object, a missing member and a member that is not a
// string, so callers need one check. The text belongs to the parsed document and is valid only as
// long as that is.
const char* MemberText(const rapidjson::Value& entry, const char* name) {
    if (!entry.IsObject()) return nullptr;
    const auto found = entry.FindMember(name);
    return found != entry.MemberEnd() && found->value.IsString() ? found->value.GetString() : nullptr;
}

// The body's boards and their stored files; false with the failure's text. A name is
// taken from the firmware folder only (FirmwareFileStore::FindStoredFile) and must be a
// stored file there.
bool ReadUpdateRequest(FirmwareFiles& files, std::uint32_t& boards, const std::string& body, std::string& failure) {
    rapidjson::Document request;
    if (const rapidjson::ParseResult parsed = json::ParseJSONText(request, body); !parsed) {
        failure = std::string("Failed to parse JSON body : ") + json::GetRapidJsonParseErrorString(parsed.Code());
        return false;
    }
    if (!request.IsArray()) {
        failure = "Expecting an array of firmware types and filenames";
        return false;
    }
    // Keeps the lookup result for each board until the whole array has been read. It is filled
    // together with files, so when a board is named twice the later entry replaces both its path
    // and its result.
    std::map<FirmwareType, boost::system::error_code> found;
    for (const auto& entry : request.GetArray()) {
        const char* type = MemberText(entry, "type");
        if (!type) {
            failure = "Expecting a 'type' string in the firmware entry";
            return false;
        }
        const char* name = MemberText(entry, "filename");
        if (!name) {
            failure = "Expecting a 'filename' string in the firmware entry";
            return false;
        }
        const FirmwareType board = BoardOf(type);
        std::filesystem::path path;
        const boost::system::error_code stored = FirmwareFileStore::FindStoredFile(path, name);
        // A name that is not allowed ends the reading at once. Other lookup failures wait, so a
        // malformed entry later in the body is reported before a missing file.
        if (stored == boost::system::errc::invalid_argument) {
            failure = std::string("Invalid file name: ") + name;
            return false;
        }
        files[board] = path.string();
        found[board] = stored;
        // Boards are collected as bits in one number, which the caller casts back to a
        // FirmwareType for the whole update.
        boards |= static_cast<std::uint32_t>(board);
    }
    // Files are looked at once the whole body has been read.
    for (const auto& [board, stored] : found) {
        // An error code of zero means the file was found. With several failures, the first in the
        // map's board order is the one reported.
        if (!stored) continue;
        // The message names the file without its folder.
        const std::string name = std::filesystem::path(files[board]).filename().string();
        failure = stored == boost::system::errc::no_such_file_or_directory ? "Missing files: " + name
                                                                           : name + ": " + stored.message();
        return false;
    }
    return true;
}

}  // namespace

bool RestApiV1::GET_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, true, true);
    if (!hub) return true;
    // Holding the shared pointer keeps the update's data alive while the reply is built, even if
    // the hub lets go of it meanwhile.
    const std::shared_ptr<FirmwareUpdateResult> update = hub->GetCurrentFirmwareUpdate();
    if (!update) {
        rest::ReplyError(reply, query, 404, "No firmware update in progress");
        return true;
    }
    // Taken once, so that the whole reply is built from the same set of values and not from an
    // update that moves on between fields.
    const FirmwareUpdateResult::Values values = update->Get();
    json::DocumentCreator document;
    json::ValueReference result = json::ValueReference(document)["result"];
    result["progress"] = values.m_progress;
    result["type"] = values.m_type == FirmwareType::MainBoard      ? "main"
                     : values.m_type == FirmwareType::DisplayBoard ? "display"
                                                                   : "proxy";
    result["version"]["old"] = values.m_previousVersion;
    result["version"]["new"] = values.m_version;
    result["time"]["start"] = Microseconds(values.m_started);
    // A finish time still at its default means the update has not ended. It is sent as 0.
    result["time"]["end"] = values.m_finished == std::chrono::system_clock::time_point{} ? 0 : Microseconds(values.m_finished);
    result["stage"] = GetFirmwareUpdateStageStringLower(values.m_stage);
    // The member is present only when there is an error to tell, so its absence means none was
    // recorded.
    if (!values.m_error.empty()) result["errorMessage"] = values.m_error;
    rest::ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::POST_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, true, false);
    if (!hub) return true;
    FirmwareFiles files;
    // Must start at zero, since ReadUpdateRequest only adds bits to it.
    std::uint32_t boards = 0;
    std::string failure;
    // A body that cannot be used skips the start altogether, and failure already holds the text
    // for the reply at the end.
    if (ReadUpdateRequest(files, boards, query.GetRequest().body(), failure)) {
        const auto error = std::make_shared<std::string>();
        // The update's own record of how far it got: one that ran and ended before this
        // thread looked was started all the same.
        const auto start = std::make_shared<FirmwareUpdateStart>();
        LocalDevice& device = *hub;
        const std::string what = "Update firmware on " + device.CopyDescriptor().GetSerialNumber();
        // True means only that the update was queued. Whether it got going is learned from start,
        // which is handed over here and watched below.
        const bool queued = device.StartFirmwareUpdate(files, static_cast<FirmwareType>(boards), error, start);
        if (queued) {
            // Ends as soon as the update has begun or ended, or after five seconds with neither.
            // The result is not used, because start is asked again afterwards and covers all three
            // outcomes.
            lib::TaskManager::WaitUntilCondition(
                start->Changed(), [&start] { return start->Began() || start->Ended(); }, what.c_str(), kStartTimeout);
            // Only the beginning counts for this reply: an update that began and then failed still
            // gets true here, and its error is found through the progress route.
            if (start->Began()) {
                rest::ReplyTrue(reply, query);
                return true;
            }
        }
        // The text is the update's only once it has ended; a refusal writes it at once.
        const bool told = !queued || start->Ended();
        // After a timeout told is false and the error text is not even looked at, as the update
        // could still be writing it. A refusal with the text "busy" gives "Failed to start
        // firmware update : busy"; an empty text gives the sentence alone.
        failure = !told || error->empty() ? "Failed to start firmware update"
                                          : "Failed to start firmware update : " + *error;
    }
    // Faults in the body and failed starts both end here with the same 400 and title; only the
    // detail in failure differs.
    rest::ReplyError(reply, query, 400, "Failed to update firmware", failure);
    return true;
}

}  // namespace qdrm::api
