// Marking a hub or device that has gone from this computer as disconnected in the cloud:
// the cloud's entry is read and written back with the status changed, so that nothing
// else of it is lost, and the stored entry keeps the record for the item's return.
#include "CloudOrganisations.h"
#include "CloudRequests.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

using namespace cloudsync;
namespace bhttp = boost::beast::http;

bool CloudNotificationService::PatchDisconnected(const OrganisationPass& pass, const DisconnectTarget& target,
                                                 rapidjson::Document& reply) {
    const std::string& organisation = pass.Organisation();
    const char* operation = target.operation;
    const char* kind = target.kind;
    const auto token = pass.Token(http::cloud::CloudConfiguration::AUDIENCE_HARDWARE, target.scope);
    if (!token.IsValid()) {
        QDRM_LOG_WARN("[%s] %s : Failed to get token : %s", http::QuotedForLog(organisation).c_str(), operation, token.m_error.c_str());
        BlackListOrganization(organisation, token.m_error);
        return false;
    }
    const http::HttpResult fetched = token.SendRequest(bhttp::verb::get, target.path, std::string());
    if (!Succeeded(fetched.status)) {
        QDRM_LOG_WARN("[%s] %s : Failed to fetch %s : %s", http::QuotedForLog(organisation).c_str(), operation, kind,
                      http::QuotedForLog(fetched.body).c_str());
        return false;
    }
    if (!json::ParseJSONText(reply, fetched.body)) {
        QDRM_LOG_WARN("[%s] %s : Failed to parse %s : %s", http::QuotedForLog(organisation).c_str(), operation, kind,
                      http::QuotedForLog(fetched.body).c_str());
        return false;
    }
    const json::ConstValueReference result = json::ConstValueReference(reply)["result"];
    // Another installation holds it now: it is not ours to mark.
    if (!(result["service"]["id"] == InstallationGUID())) {
        QDRM_LOG_WARN("[%s] %s : %s now connected to another service : %s", http::QuotedForLog(organisation).c_str(), operation,
                      target.kindTitle, http::QuotedForLog(TextOf(result["service"]["id"])).c_str());
        return false;
    }
    if (target.accept && !target.accept(result)) return false;
    json::DocumentCreator body;
    json::ValueReference root(body);
    if (result->IsObject()) root = result;
    if (!root["updated"]->IsObject()) root["updated"]->SetObject();
    root["updated"]["time"] = NowMilliseconds();
    if (!root[target.statusMember]->IsObject()) root[target.statusMember]->SetObject();
    root[target.statusMember]["status"] = "disconnected";
    const http::HttpResult patched = token.SendRequest(bhttp::verb::patch, target.path, body.GetDocument());
    if (!Succeeded(patched.status)) {
        QDRM_LOG_WARN("[%s] %s : Failed to patch %s : %u : %s", http::QuotedForLog(organisation).c_str(), operation, kind,
                      static_cast<unsigned>(patched.status), http::QuotedForLog(patched.body).c_str());
        return false;
    }
    QDRM_LOG_DEBUG(kCloudSection, "[%s] %s : %s", http::QuotedForLog(organisation).c_str(), operation, http::QuotedForLog(patched.body).c_str());
    return true;
}

bool CloudNotificationService::MarkDisconnected(HashKind kind, const OrganisationPass& pass, const GoneRecord& record,
                                                StoredHashChanges& changes) {
    const bool marked = kind == HashKind::Hubs
                            ? PatchDisconnectedHub(pass, record.id, record.serialNumber, record.ofGoneItem)
                            : PatchDisconnectedDevice(pass, record.id, record.serialNumber, record.ofGoneItem);
    if (!marked || !record.ofGoneItem) return marked;
    if (record.hash)
        changes.Set(record.serialNumber, record.id, *record.hash);
    else if (record.named)
        changes.SetId(record.serialNumber, record.id);
    else
        // A record no entry named (its post answered too late, say): taken up unless the
        // item has an entry by then.
        changes.Adopt(record.serialNumber, record.id);
    return true;
}

}  // namespace qdrm::api
