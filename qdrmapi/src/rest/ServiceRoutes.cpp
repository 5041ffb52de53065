// The routes about the service itself: its icon, health, version, details, settings
// file and USB host controllers, and its stop.
#include <cstdio>
#include <mutex>

#include "RestReplies.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmcommon/ServiceDetails.h"
#include "qdrmhttp/page/FavIcon.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/SettingsGuard.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

using rest::ErrorObject;
using rest::ReplyError;
using rest::ReplyJson;
using rest::ReplyText;

namespace beast_http = boost::beast::http;

namespace {

// The view points into the request's own header, so it must not outlive the request. The text is
// taken as sent: "application/json; charset=utf-8" is not equal to "application/json".
std::string_view ContentType(const DCCQuery& query) {
    const auto value = query.GetRequest()[beast_http::field::content_type];
    return {value.data(), value.size()};
}

// An administrator's token, or a client of this computer that no other site sent.
bool MayChangeGuardedSettings(const DCCQuery& query) {
    // The token is looked at first, so its holder passes from any address and any origin; the
    // tests below matter only for a request without one.
    if (query.m_connection.HasAuthorisedScope(JsonHelpers::SCOPE_API_ADMIN, true)) return true;
    const http::Request& request = query.GetRequest();
    const bool loopback = http::IsLoopbackAddress(query.m_connection.GetRemoteEndpointAddress());
    // Both halves are needed: a browser on this computer also connects from loopback while it
    // shows a page of another site.
    return http::IsTrustedLoopbackRequest(loopback, request) && !http::IsCrossOriginRequest(request);
}

}  // namespace

bool RestApiV1::GET_favicon(http::Response& reply, DCCQuery& query) {
    // The length is given explicitly because binary image data may hold zero bytes, at which a
    // plain C string would end.
    std::string image(reinterpret_cast<const char*>(http::QapiFavIcon128), http::QapiFavIcon128Size);
    ReplyText(reply, query, std::move(image));
    // Set once the reply is filled, because set() replaces any earlier value of the field and this
    // type has to be the one that stands.
    reply.set(beast_http::field::content_type, "image/apng");
    return true;
}

bool RestApiV1::GET_legacy_validate(http::Response& reply, DCCQuery& query) {
    json::DocumentCreator document;
    JsonHelpers::PrepareValidationResponse(json::ValueReference(document));
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_legacy_version(http::Response& reply, DCCQuery& query) {
    const char* version = APIVersion::GetSemanticVersion();
    // A null version gives an empty text, since building a string from a null pointer is
    // undefined.
    ReplyText(reply, query, version ? version : "");
    return true;
}

bool RestApiV1::GET_legacy_exit(http::Response& reply, DCCQuery& query) {
    // A plain GET that stops the service: a page of another web site must not be able
    // to send it, nor another machine without the administration scope.
    const bool admin = query.m_connection.HasAuthorisedScope(JsonHelpers::SCOPE_API_ADMIN, true);
    // The origin is tested before the address, which decides the status: without the scope, a
    // cross-origin request gets 403 even from this computer, and any other request from another
    // machine gets 401.
    if (!admin && http::IsCrossOriginRequest(query.GetRequest())) {
        ReplyError(reply, query, 403, "Requests from other origins need a valid token");
        return true;
    }
    if (!admin && !http::IsLoopbackAddress(query.m_connection.GetRemoteEndpointAddress())) {
        ReplyError(reply, query, 401, "Permission denied. Requires scope API.Admin");
        return true;
    }
    QDRM_LOG_INFO("Service exit requested");
    // The reply is filled in before the exit is queued.
    rest::ReplyTrue(reply, query);
    JsonHelpers::QueueServiceExit();
    return true;
}

// Answers with the settings file as it is on disk, under "result", and not with the values in
// memory. A failed save is no error here: its keys show up under "heldInMemory".
bool RestApiV1::GET_config(http::Response& reply, DCCQuery& query) {
    boost::system::error_code ec;
    lib::Settings* settings = lib::Settings::Instance();
    // A change not written yet is written first, so the file shows it.
    if (settings && settings->IsDirty()) settings->SaveSettingsImpl(ec);
    std::string text;
    // A file that cannot be read counts as empty settings, so the client gets an empty object;
    // only text that was read and does not parse becomes an error.
    if (!lib::Settings::ReadFileText(text, ec)) text = "{}";
    rapidjson::Document parsed;
    json::DocumentCreator document;
    if (!json::ParseJSONFileText(parsed, text))
        ErrorObject(document, 500, "Failed to parse configuration file");
    else
        json::ValueReference{document}["result"] = json::ConstValueReference(parsed);
    // Changes the file could not take are not in it: they are said beside the answer.
    if (settings) {
        const lib::Settings::Unsaved unsaved = settings->HeldInMemory();
        if (!unsaved.keys.empty()) {
            json::ValueReference held = json::ValueReference{document}["heldInMemory"];
            for (const std::string& key : unsaved.keys) held["keys"].push_back(key);
            held["reason"] = unsaved.reason;
        }
    }
    // The status follows the document: an "error" member gives 500, anything else 200.
    // "heldInMemory" can stand beside either and does not change it.
    ReplyJson(reply, query, document.GetDocument(), document.GetDocument().HasMember("error") ? 500 : 200);
    return true;
}

// Replaces the whole settings file with the body. The checks run from cheap to costly: content
// type, JSON syntax, object, then the comparison with the stored file, and nothing is written
// until all have passed. Each refusal fills in its own reply and still returns true, as the
// request was answered.
bool RestApiV1::POST_config(http::Response& reply, DCCQuery& query) {
    if (ContentType(query) != "application/json") {
        ReplyError(reply, query, 400, "Invalid content type", "Expecting 'application/json'");
        return true;
    }
    const std::string& body = query.GetRequest().body();
    rapidjson::Document parsed;
    if (const rapidjson::ParseResult result = json::ParseJSONText(parsed, body); !result) {
        char detail[160];
        // snprintf cuts a long message to the buffer, so the detail is at most 159 characters.
        std::snprintf(detail, sizeof detail, "%s @ offset %zu", json::GetRapidJsonParseErrorString(result.Code()),
                      result.Offset());
        ReplyError(reply, query, 400, "Invalid JSON received", detail);
        return true;
    }
    // An array or a bare number is valid JSON, but holds no named settings to compare or store.
    if (!parsed.IsObject()) {
        ReplyError(reply, query, 400, "Invalid JSON received", "Expected JSON object with valid options");
        return true;
    }
    // The file the guard compares with stays the file until this body replaces it: two
    // posts at once must not let one undo the other's guarded change unchecked.
    static std::mutex replacing;
    std::lock_guard lock(replacing);
    boost::system::error_code ec;
    std::string current;
    const std::filesystem::path file = lib::Settings::GetSettingsFilename();
    const bool read = lib::Settings::ReadFileText(current, ec);
    rapidjson::Document stored;
    // A missing or broken file is compared as an empty object, so the guard still runs and a
    // broken file can be replaced by a good one.
    if (!read || !json::ParseJSONFileText(stored, current)) stored.SetObject();
    const lib::SettingsRefusal refusal =
        lib::CheckSettingsChange(stored, parsed, lib::SettingsChangeForm::WholeFile, MayChangeGuardedSettings(query));
    if (refusal) {
        // Only a guarded setting is a matter of rights (401); every other refusal is about the
        // content (400) and a token would not help.
        if (refusal.m_reason == lib::SettingsRefusal::Reason::Guarded)
            ReplyError(reply, query, 401, "Permission denied. Requires scope API.Admin", refusal.Text());
        else
            ReplyError(reply, query, 400, "Invalid settings", refusal.Text());
        return true;
    }
    // The same bytes need no write and no reload. The test on `read` keeps a failed read from
    // passing as a match.
    if (read && current == body) {
        rest::ReplyTrue(reply, query);
        return true;
    }
    lib::Settings* settings = lib::Settings::Instance();
    // Without a Settings object the file is written directly; with one, the replacement goes
    // through it.
    const bool written = settings ? settings->ReplaceFile(body, ec) : lib::WriteFile(body, file, ec);
    if (!written) {
        // Sent with its own status: a client that reads only the status must see the failure.
        ReplyError(reply, query, 500, "Failed to write configuration file", ec.message());
        return true;
    }
    // Reached only after a successful write, and still under the lock, so the monitor reloads
    // before another post can replace the file.
    if (BatteryMonitor* monitor = BatteryMonitor::Instance()) monitor->ReloadSettings();
    rest::ReplyTrue(reply, query);
    return true;
}

bool RestApiV1::GET_details(http::Response& reply, DCCQuery& query) {
    json::DocumentCreator document;
    // The six helpers below all add their members to this one object.
    json::ValueReference result = json::ValueReference(document)["result"];
    common::AddVersionDetails(result);
    common::AddInstanceDetails(result);
    common::AddHostDetails(result, false);
    common::AddBuildDetails(result);
    common::AddFolderDetails(result);
    common::AddMachineDetails(result, false);
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_endpoints(http::Response& reply, DCCQuery& query) {
    json::DocumentCreator document;
    json::ValueReference result = json::ValueReference(document)["result"];
    // Made an array before the tree is asked for, so that without a USB tree the client gets an
    // empty list and not null.
    result.GetValue().SetArray();
    if (const USBTree* tree = USBTree::Instance())
        JsonHelpers::GetUSBEndpointsStatistics(result, tree->GetUSBHostControllerInformation());
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

}  // namespace qdrm::api
