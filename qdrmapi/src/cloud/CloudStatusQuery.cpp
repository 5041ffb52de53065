/*
 * Reads the cloud's list of an organisation's hubs or devices, page by page, into a result keyed
 * by the cloud's "id". Both public queries run GetCloudDefinitions and differ in the scope, the
 * path and the fill function that picks the members of an entry. The continuation token of one
 * page goes into the request for the next, until a page brings none or repeats the last one, or
 * the count reaches the announced total. After a failure the result may hold the pages read so
 * far, so it counts only when the call returned true.
 */
#include "qdrmapi/cloud/CloudStatusQuery.h"

#include "CloudRequests.h"
#include "qdrmapi/cloud/CloudPaths.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::api {

using namespace cloudsync;
namespace bhttp = boost::beast::http;

// The token is the cloud's own text and goes in encoded; a raw "&" in it would start another
// parameter. The first page is asked for with an empty token, which leaves the parameter out.
std::string CloudStatusQuery::PageTarget(std::string_view kind, std::string_view continuationToken) {
    std::string target = "/api/hardware/v1/" + std::string(kind) + "?limit=" + std::to_string(kPageLimit);
    if (!continuationToken.empty()) target += "&token=" + EncodeCloudSegment(continuationToken);
    return target;
}

// Adds the entries of one reply to those that earlier pages put in the result. The three bad
// outcomes are decided before the first entry is read, so such a page adds nothing; the caller
// logs it and words the error.
CloudStatusQuery::Page CloudStatusQuery::ReadPage(std::string_view body, const Fill& fill, Result& result) {
    Page page;
    rapidjson::Document document;
    if (!json::ParseJSONText(document, body)) {
        page.outcome = Page::Outcome::NotParsed;
        return page;
    }
    const json::ConstValueReference root(document);
    // An "error" member decides the outcome even when the reply carries a "result" as well.
    if (!root["error"]->IsNull()) {
        page.outcome = Page::Outcome::Error;
        return page;
    }
    if (root["result"]->IsNull()) {
        page.outcome = Page::Outcome::NoResult;
        return page;
    }
    for (const auto& item : root["result"]) {
        const json::ConstValueReference entry = item.value;
        // Without a text id there is no key to store the entry under; it is left out of the count
        // as well.
        if (!IsText(entry["id"])) continue;
        // An id met before gets its existing Data back, so a repeated entry overwrites what it
        // brings and still adds to the count.
        Data& data = result[TextOf(entry["id"])];
        if (IsText(entry["service"]["id"])) data.serviceId = TextOf(entry["service"]["id"]);
        if (fill) fill(data, entry);
        ++page.entries;
    }
    const json::ConstValueReference metadata = root["_metadata"];
    // Anything but text gives an empty token, which the caller takes for the last page.
    page.continuationToken = TextOf(metadata["continuationToken"]);
    if (metadata["total"]->IsInt()) page.total = metadata["total"]->GetInt();
    return page;
}

// Only members that are text are copied; for the others the Data keeps what it had, so a missing
// status cannot be told from one that was never set.
void CloudStatusQuery::FillHub(Data& data, json::ConstValueReference entry) {
    if (IsText(entry["serialNumber"])) data.serialNumber = TextOf(entry["serialNumber"]);
    if (IsText(entry["host"]["connection"]["status"])) data.connectionStatus = TextOf(entry["host"]["connection"]["status"]);
    if (IsText(entry["serialPort"]["status"])) data.serialPortStatus = TextOf(entry["serialPort"]["status"]);
    if (IsText(entry["serialPort"]["connection"])) data.serialPortConnection = TextOf(entry["serialPort"]["connection"]);
}

// A device has its serial number under "identifiers", not at the top as a hub does. The serial
// port members of Data are left alone.
void CloudStatusQuery::FillDevice(Data& data, json::ConstValueReference entry) {
    if (IsText(entry["identifiers"]["usbSerialNumber"])) data.serialNumber = TextOf(entry["identifiers"]["usbSerialNumber"]);
    if (IsText(entry["connection"]["status"])) data.connectionStatus = TextOf(entry["connection"]["status"]);
}

bool CloudStatusQuery::GetCloudDefinitions(Result& result, std::string& error, const OrganisationPass& pass,
                                           std::string_view scope, std::string_view kind, const Fill& fill,
                                           NotFoundList notFound) {
    error.clear();
    // One token serves all the pages. It is checked before the result is cleared, so a failure
    // here leaves the caller's old result in place.
    const http::cloud::AccessToken token = pass.Token(http::cloud::CloudConfiguration::AUDIENCE_HARDWARE, scope);
    if (!token.IsValid()) {
        error = token.m_error;
        return false;
    }
    result.clear();
    const std::string kindText(kind);
    std::string continuationToken;
    std::int32_t total = -1;
    std::int32_t count = 0;
    // A total of -1 means that no page has announced one yet. With a total of 250 and pages of
    // 100, 100 and 50 entries, the loop ends after the third page even if that page brings a new
    // token.
    for (int pages = 0; total == -1 || count < total; ++pages) {
        // A list that could not be read whole is a failure: the reconciles would take
        // every entry of the missing pages for gone.
        if (pages == kMaxPages) {
            error = "Too many pages in the list of " + kindText;
            QDRM_LOG_WARN("Failed to get '%s' definitions : %s", kindText.c_str(), error.c_str());
            return false;
        }
        const std::string target = PageTarget(kind, continuationToken);
        const http::HttpResult answer = token.SendRequest(bhttp::verb::get, target, std::string());
        // Only a 404 to the first request, answered without a redirect, can stand for an empty
        // list, and only if the caller asked for that. On a later page it would cut the list
        // short, so there it is a failure like any other status.
        if (answer.status == 404 && pages == 0 && answer.redirects == 0 && notFound == NotFoundList::Empty) return true;
        if (!Succeeded(answer.status)) {
            error = answer.body.empty() ? "Failed to get '" + target + "' : " + std::to_string(answer.status) : answer.body;
            QDRM_LOG_WARN("Failed to get '%s' definitions : %u : %s", kindText.c_str(),
                          static_cast<unsigned>(answer.status), http::QuotedForLog(answer.body).c_str());
            return false;
        }
        const Page page = ReadPage(answer.body, fill, result);
        switch (page.outcome) {
            case Page::Outcome::NotParsed:
                QDRM_LOG_WARN("Failed to parse JSON: %s", http::QuotedForLog(answer.body).c_str());
                error = "Failed to parse JSON in " + answer.body;
                return false;
            case Page::Outcome::Error:
                QDRM_LOG_WARN("Error in %s response: %s", kindText.c_str(), http::QuotedForLog(answer.body).c_str());
                error = answer.body;
                return false;
            case Page::Outcome::NoResult:
                QDRM_LOG_WARN("Missing result in %s response : %s", kindText.c_str(), http::QuotedForLog(answer.body).c_str());
                error = "Missing result in " + answer.body;
                return false;
            case Page::Outcome::Read:
                break;
        }
        count += page.entries;
        // A page that announces no total leaves the one from an earlier page in force.
        if (page.total >= 0) total = page.total;
        if (page.continuationToken.empty()) return true;
        if (page.continuationToken == continuationToken) {
            // A cloud that repeats its token would be asked forever.
            if (total >= 0 && count < total) {
                error = "Repeated continuation token in the list of " + kindText;
                QDRM_LOG_WARN("Failed to get '%s' definitions : %s", kindText.c_str(), error.c_str());
                return false;
            }
            // With no total announced, or with the count already there, the repeated token is
            // taken as the end of the list.
            return true;
        }
        continuationToken = page.continuationToken;
    }
    return true;
}

bool CloudStatusQuery::GetCloudHubDefinitions(Result& result, std::string& error, const OrganisationPass& pass,
                                              NotFoundList notFound) {
    return GetCloudDefinitions(result, error, pass, "Organization.Hub.Read", "hubs", &FillHub, notFound);
}

bool CloudStatusQuery::GetCloudDeviceDefinitions(Result& result, std::string& error, const OrganisationPass& pass,
                                                 NotFoundList notFound) {
    return GetCloudDefinitions(result, error, pass, "Organization.Device.Read", "devices", &FillDevice,
                               notFound);
}

}  // namespace qdrm::api
