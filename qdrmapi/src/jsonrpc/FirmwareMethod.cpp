// qdrm_firmware: the store of firmware files (get, add, remove, list) and the firmware
// updates of hubs (update, status, history).
#include <filesystem>

#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

constexpr const char* kUsage =
    "Usage: qdrm_firmware('get' | 'add' | 'remove' | 'list' | 'update', 'status', 'history', args...)";
constexpr const char* kFirmwareGetUsage = "Usage: qdrm_firmware('get', <filename>)";
constexpr const char* kAddUsage =
    "Usage: qdrm_firmware('add', <filename>, <enfir-file-content, zipped and base64 encoded>)";
constexpr const char* kRemoveUsage = "Usage: qdrm_firmware('remove', <filename>)";
constexpr const char* kStatusUsage = "Usage: qdrm_firmware('status', handle | serial_number)";
constexpr const char* kHistoryUsage = "Usage: qdrm_firmware('history', handle | serial_number)";

std::string Text(json::ConstValueReference value) { return {value->GetString(), value->GetStringLength()}; }

// The stored file a client names, compressed and in Base64: one text, made piece by piece
// only while the answer has room for it, in the memory the answer's text is then made in
// around it (http::BuildingAnswer::PlacePiece). Without an answer being built, or beside
// another such text, it is made in the reply's document.
void GetFile(json::ValueReference reply, const std::string& name) {
    rapidjson::Document& document = reply.GetDocument();
    std::string_view text;
    // Encode asks the lambda for memory once it knows the length. The casts give each return the
    // type char*, without which the lambda's return type could not be deduced.
    const boost::system::error_code error = FirmwareFileStore::Encode(text, name, [&document](std::size_t length) {
        if (char* piece = http::BuildingAnswer::PlacePiece(length)) return piece;
        if (!http::BuildingAnswer::Room(length)) return static_cast<char*>(nullptr);
        // This memory lives as long as the document, which matters because the reply will point at
        // the text and not copy it.
        return static_cast<char*>(document.GetAllocator().Malloc(length));
    });
    // A name that is not valid gets the same answer as a file that is not there.
    if (error == boost::system::errc::invalid_argument || error == boost::system::errc::no_such_file_or_directory)
        return JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::FirmwareFileError, "File not found");
    if (error == boost::system::errc::not_enough_memory)
        return JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::NoMemoryToSpare, "%s", http::kNoMemoryForAnswer);
    if (error)
        return JsonRpcApi::JsonSetError(reply, JsonRpcApiErrorCodes::FirmwareFileError, "Error reading file: %s",
                                        error.message().c_str());
    // The reply refers to the text, which it writes as it is.
    reply["result"].GetValue().SetString(rapidjson::StringRef(text.data(), static_cast<rapidjson::SizeType>(text.size())));
}

void ListFiles(json::ValueReference reply) {
    FirmwareFileStore::Files files;
    {
        // The scope covers just the reading of the store and ends before the reply is written.
        const lib::TaskManager::WaitingScope waiting;
        files = FirmwareFileStore::GetFiles();
    }
    json::ValueReference result = reply["result"];
    // Makes the result an empty list, and not null, when the store has no files.
    result.GetValue().SetArray();
    for (const auto& [path, versions] : files) {
        // A file for which no versions were found is left out of the list.
        if (versions.empty()) continue;
        json::ValueReference entry = result.push_back();
        entry["filename"] = std::filesystem::path(path).filename().string();
        json::ValueReference list = entry["versions"];
        std::string greatest;
        for (const auto& [code, version] : versions) {
            list[code] = version;
            if (greatest < version) greatest = version;
        }
        entry["version"] = greatest;
        // The version under "db" is repeated as displayVersion, unless it is missing or empty.
        const auto display = versions.find("db");
        if (display != versions.end() && !display->second.empty()) entry["displayVersion"] = display->second;
    }
}

}  // namespace

// The first parameter chooses the command and the second is its file name or hub. Every branch
// answers and returns by itself, so what comes after the last command test belongs to status and
// history.
void JsonRpcApi::qdrm_firmware(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    if (!params->IsArray() || params->Size() == 0) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams);
    const json::ConstValueReference command = params[0];
    // Read before the command is known; the branches that use it test its type first, and "list"
    // ignores it.
    const json::ConstValueReference name = params[1];
    if (command == "get") {
        if (!name->IsString()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kFirmwareGetUsage);
        return GetFile(reply, Text(name));
    }
    if (command == "add") {
        if (!name->IsString() || !params[2]->IsString())
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kAddUsage);
        // Failures of the store arrive as exceptions and are turned into an error reply here, so
        // they do not leave the method.
        try {
            FirmwareFileStore::Add(Text(name), Text(params[2]));
        } catch (const std::exception& e) {
            return JsonSetError(reply, JsonRpcApiErrorCodes::InternalError, "%s", e.what());
        }
        reply["result"] = true;
        return;
    }
    if (command == "remove") {
        if (!name->IsString()) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kRemoveUsage);
        // Handlers are tried in order, so the one for FirmwareStoreError stands before the general
        // one. If the file was missing, control goes on to the result true.
        try {
            FirmwareFileStore::Remove(Text(name));
        } catch (const FirmwareStoreError& e) {
            // A file that is not there is removed already.
            if (e.code() != boost::system::errc::no_such_file_or_directory)
                return JsonSetError(reply, JsonRpcApiErrorCodes::InternalError, "%s", e.what());
        } catch (const std::exception& e) {
            return JsonSetError(reply, JsonRpcApiErrorCodes::InternalError, "%s", e.what());
        }
        reply["result"] = true;
        return;
    }
    if (command == "list") return ListFiles(reply);
    if (command == "update") return StartFirmwareUpdate(reply, request);
    // Status and history share the checks and the hub lookup below and part again once the hub is
    // found.
    const bool status = command == "status";
    if (!status && !(command == "history")) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", kUsage);

    if (!name->IsInt() && !name->IsString())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "%s", status ? kStatusUsage : kHistoryUsage);
    // The parameter is tried as the handle of an opened device first. Text that matches none is
    // then taken as a serial number, which may open the hub; a number gets no second try.
    DeviceHandle hub = GetOpenedDeviceFromParam(name);
    if (!hub && name->IsString()) {
        if (CoreDiscovery* discovery = CoreDiscovery::Instance()) hub = discovery->GetOrOpenDeviceBySerialNumber(Text(name));
    }
    if (!hub) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidHandle);
    // Null for a hub that is not a LocalDevice. It is passed on like that, so the functions that
    // receive it have to cope with null.
    const auto* local = dynamic_cast<const LocalDevice*>(hub.get());
    if (status) {
        const auto current = hub->GetCurrentFirmwareUpdate();
        // No update running is a normal answer, given as false and not as an error.
        if (!current) {
            reply["result"] = false;
            return;
        }
        PopulateFirmwareUpdateStatus(local, *current, reply["result"]);
        return;
    }
    const Device::FirmwareUpdateResults results = hub->GetFirmwareUpdateResults();
    json::ValueReference result = reply["result"];
    // A hub without any results gives null, where otherwise there is one member for each firmware
    // type.
    if (results.empty()) {
        result.GetValue().SetNull();
        return;
    }
    for (const auto& [type, update] : results) {
        // A type can be listed without a result, and it is skipped because the pointer is followed
        // next.
        if (!update) continue;
        PopulateFirmwareUpdateStatus(local, *update, result[GetFirmwareTypeString(local, type)]);
    }
}

}  // namespace qdrm::api
