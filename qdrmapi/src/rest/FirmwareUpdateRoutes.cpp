// A hub's firmware update: started from stored firmware files, and its progress.
#include <filesystem>
#include <map>

#include "RestReplies.h"
#include "RestResolvers.h"
#include "qdrmapi/device/FirmwareType.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

namespace {

using FirmwareFiles = std::map<FirmwareType, std::filesystem::path>;

FirmwareType BoardOf(std::string_view type) {
    if (type == "db") return FirmwareType::DisplayBoard;
    if (type == "mc") return FirmwareType::ProxyBoard;
    return FirmwareType::MainBoard;
}

const char* MemberText(const rapidjson::Value& entry, const char* name) {
    if (!entry.IsObject()) return nullptr;
    const auto found = entry.FindMember(name);
    return found != entry.MemberEnd() && found->value.IsString() ? found->value.GetString() : nullptr;
}

// The body's boards and their stored files; false with the failure's text. A name is
// taken from the firmware folder only (its last component, ".enfir" added) and must be
// a stored file there.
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
        try {
            files[board] = GetTargetFilename(name);
        } catch (const std::exception& e) {
            failure = std::string(e.what()) + ": " + name;
            return false;
        }
        boards |= static_cast<std::uint32_t>(board);
    }
    for (const auto& [board, path] : files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
            failure = "Missing files: " + path.filename().string();
            return false;
        }
    }
    return true;
}

}  // namespace

bool RestApiV1::GET_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, true, true);
    if (!hub) return true;
    // The hubs of this build never run an update of their own.
    rest::ReplyError(reply, query, 404, "No firmware update in progress");
    return true;
}

bool RestApiV1::POST_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, true, false);
    if (!hub) return true;
    FirmwareFiles files;
    std::uint32_t boards = 0;
    std::string failure;
    if (ReadUpdateRequest(files, boards, query.GetRequest().body(), failure))
        failure = "Failed to start firmware update : this service does not update hub firmware yet";
    rest::ReplyError(reply, query, 400, "Failed to update firmware", failure);
    return true;
}

}  // namespace qdrm::api
