// The firmware files the service stores: listed, read, added and deleted.
#include <boost/system/system_error.hpp>
#include <filesystem>

#include "RestReplies.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using rest::ReplyError;

namespace {

// A body to be stored must start with exactly this text; even a leading blank or empty line gets
// it refused.
constexpr std::string_view kFormatHeader = "*format enfir";
constexpr const char* kNoName = "Expecting a filename in the request body";

// 404 for a file that is not there, 400 for any other failure of the store.
unsigned StatusOf(const std::exception& failure) {
    // The pointer form of the cast gives null for other exception types instead of throwing, and
    // those fall through to 400.
    const auto* system = dynamic_cast<const boost::system::system_error*>(&failure);
    // Comparing with the generic condition also matches the platform's own codes for a missing
    // file.
    return system && system->code() == boost::system::errc::no_such_file_or_directory ? 404 : 400;
}

}  // namespace

bool RestApiV1::GET_firmware_files(http::Response& reply, DCCQuery& query) {
    // Reading the folder may block; a pool worker counts as waiting meanwhile.
    const lib::TaskManager::WaitingScope waiting;
    const FirmwareFileStore::Files files = FirmwareFileStore::GetFiles();
    json::DocumentCreator document;
    json::ValueReference list = json::ValueReference(document)["result"];
    list.GetValue().SetArray();
    for (const auto& [path, versions] : files) {
        // A file without any versions is left out of the list altogether.
        if (versions.empty()) continue;
        json::ValueReference entry = list.push_back();
        // Only the last part of the path is sent, so "/a/b/x.txt" is listed as "x.txt" and the
        // folder stays out of the reply.
        entry["filename"] = std::filesystem::path(path).filename().string();
        json::ValueReference array = entry["versions"];
        array.GetValue().SetArray();
        for (const auto& [type, version] : versions) {
            json::ValueReference element = array.push_back();
            element["type"] = type;
            element["version"] = version;
        }
    }
    rest::ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_firmware_files_filename(http::Response& reply, DCCQuery& query) {
    constexpr const char* kFailure = "Failed to read firmware file";
    std::string name;
    // The name comes from the request's path; without one the store is not touched.
    if (!http::Query::GetArgumentHelper(name, query.m_pathParameters, "filename")) {
        ReplyError(reply, query, 400, kFailure, kNoName);
        return true;
    }
    // Read whole only while the answer has room for it (FirmwareFileStore::Get).
    std::string text;
    try {
        FirmwareFileStore::Get(text, name);
    } catch (const FirmwareStoreError& e) {
        // Lack of memory is a passing state, so it gets a 503 and a Retry-After of one second.
        // StatusOf would have made it a 400.
        if (e.code() == boost::system::errc::not_enough_memory) {
            rest::ReplyText(reply, query, http::kNoMemoryForAnswer, 503);
            reply.set(boost::beast::http::field::retry_after, "1");
            return true;
        }
        ReplyError(reply, query, StatusOf(e), kFailure, e.what());
        return true;
    } catch (const std::exception& e) {
        ReplyError(reply, query, StatusOf(e), kFailure, e.what());
        return true;
    }
    // The text is moved, as a copy would need the memory for the whole file a second time.
    rest::ReplyText(reply, query, std::move(text));
    return true;
}

bool RestApiV1::POST_firmware_files_filename(http::Response& reply, DCCQuery& query) {
    constexpr const char* kFailure = "Failed to add firmware";
    std::string name;
    if (!http::Query::GetArgumentHelper(name, query.m_pathParameters, "filename")) {
        ReplyError(reply, query, 400, kFailure, kNoName);
        return true;
    }
    const std::string& body = query.GetRequest().body();
    // Only the start of the body is checked here, before the store is called. Anything else wrong
    // with the file has to come back from Add as an exception.
    if (!body.starts_with(kFormatHeader)) {
        ReplyError(reply, query, 400, kFailure, "Expecting a firmware file in the request body");
        return true;
    }
    try {
        FirmwareFileStore::Add(name, body);
    } catch (const std::exception& e) {
        // Every failure to add is a 400; StatusOf and its 404 are for reading and deleting, where
        // the file should already exist.
        ReplyError(reply, query, 400, kFailure, e.what());
        return true;
    }
    rest::ReplyTrue(reply, query);
    return true;
}

bool RestApiV1::DELETE_firmware_files_filename(http::Response& reply, DCCQuery& query) {
    constexpr const char* kFailure = "Failed to delete firmware";
    std::string name;
    if (!http::Query::GetArgumentHelper(name, query.m_pathParameters, "filename")) {
        ReplyError(reply, query, 400, kFailure, kNoName);
        return true;
    }
    try {
        FirmwareFileStore::Remove(name);
    } catch (const std::exception& e) {
        // Deleting a file that is not there gives a 404 when the store reports it as missing, and
        // a 400 for its other failures.
        ReplyError(reply, query, StatusOf(e), kFailure, e.what());
        return true;
    }
    rest::ReplyTrue(reply, query);
    return true;
}

}  // namespace qdrm::api
