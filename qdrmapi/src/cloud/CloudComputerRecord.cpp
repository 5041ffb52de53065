// The record of this computer and the service's ping, for one organisation.
#include <algorithm>
#include <thread>

#include "CloudOrganisations.h"
#include "CloudRequests.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/CloudPaths.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/CPUInfo.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/OSVersion.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

using namespace cloudsync;
namespace bhttp = boost::beast::http;
using http::cloud::CloudConfiguration;

namespace {

// Fills detail.cpu and detail.os of the document it is given; the root reference writes straight
// into that document.
void ComputerRecord(json::DocumentCreator& document) {
    const json::ValueReference root(document);
    json::ValueReference cpu = root["detail"]["cpu"];
    cpu["name"] = lib::CPUInfo::Description();
    cpu["arch"] = lib::CPUInfo::Architecture();
    const std::vector<std::string> features = lib::CPUInfo::Features();
    // With no known features the member is left out rather than sent as an empty list.
    if (!features.empty()) {
        json::ValueReference list = cpu["features"];
        for (const std::string& feature : features) list.push_back(std::string_view(feature));
    }
    // The standard library returns 0 when it cannot tell the number, and that 0 is sent as it is.
    cpu["cores"] = std::thread::hardware_concurrency();
    root["detail"]["os"] = lib::OSVersion::Version();
}

}  // namespace

// Sends this computer's record for the pass's organisation. Stopping, an organisation that is not
// configured or is blacklisted, and a missing machine id all end it quietly, without an entry in
// m_organizationErrors; a failed token or request leaves one.
void CloudNotificationService::PostComputerInformation(const OrganisationPass& pass) {
    if (m_stopping.load()) return;
    const std::string& id = pass.Organisation();
    // The organisations are read afresh, so one that is no longer configured when the pass gets
    // here is sent nothing.
    const rapidjson::Document file = LoadOrganisations();
    const std::vector<OrganisationEntry> entries = ListOrganisations(file, *m_unknownEntries);
    if (std::none_of(entries.begin(), entries.end(), [&](const OrganisationEntry& entry) {
            return entry.state == OrganisationEntry::State::Configured && entry.id == id;
        }) ||
        IsOrganizationBlackListed(id))
        return;
    // Without the machine's id the path would name the list of computers.
    const std::string machine = lib::GetMachineGUID();
    if (machine.empty()) {
        QDRM_LOG_WARN("[%s] No machine id - not posting computer information", http::QuotedForLog(id).c_str());
        return;
    }
    json::DocumentCreator body;
    ComputerRecord(body);
    const auto token = pass.Token(CloudConfiguration::AUDIENCE_AUTHENTICATION, "Organization.Computer.Write");
    // Both ways of failing fill this and meet at the end, where the error is stored once.
    std::string failure;
    if (!token.IsValid()) {
        QDRM_LOG_WARN("[%s] Could not get token : %s - skipping", http::QuotedForLog(id).c_str(), token.m_error.c_str());
        failure = token.m_error;
    } else {
        const http::HttpResult answer = token.SendRequest(
            bhttp::verb::patch,
            "/api/v1/organizations/" + EncodeCloudSegment(id) + "/computers/" + EncodeCloudSegment(machine),
            body.GetDocument());
        // Success leaves here and does not touch m_organizationErrors.
        if (Succeeded(answer.status)) return;
        QDRM_LOG_WARN("[%s] Could not post computer information : %s", http::QuotedForLog(id).c_str(), http::QuotedForLog(answer.body).c_str());
        failure = std::to_string(answer.status) + " : " + answer.body;
    }
    // Taken only after the request has finished, so nobody waits for this mutex during network
    // traffic.
    std::lock_guard lock(m_organizationMutex);
    // One message is kept per organisation, so a later failure here overwrites the earlier text.
    m_organizationErrors[id] = "Failed to PATCH computer to org " + id + " : " + failure;
}

// Walks all listed organisations but pings only the one the pass is for. Entries that are not
// configured are blacklisted on the way, whichever organisation the pass belongs to.
void CloudNotificationService::PingCloudWithUpdateTime(const OrganisationPass& pass) {
    if (m_stopping.load()) return;
    const rapidjson::Document file = LoadOrganisations();
    for (const OrganisationEntry& entry : ListOrganisations(file, *m_unknownEntries)) {
        if (entry.state != OrganisationEntry::State::Configured) {
            // Uses the entry's key, not its id, together with a reason derived from the state.
            BlackListOrganization(entry.key, UnusableReason(entry.state));
            continue;
        }
        if (pass.Organisation() != entry.id) continue;
        // Asked again just before the network work, since stopping may have begun while the list
        // was being read.
        if (m_stopping.load()) return;
        const std::string& id = entry.id;
        const auto token = pass.Token(CloudConfiguration::AUDIENCE_HARDWARE, "Organization.Hardware.Service.Write");
        // Without a token nothing is sent: lastPing keeps its old value and the organisation is
        // not taken off the blacklist.
        if (!token.IsValid()) {
            QDRM_LOG_WARN("[%s] PingCloudWithUpdateTime : Failed : %d : %s", http::QuotedForLog(id).c_str(), token.m_code,
                          token.m_error.c_str());
            continue;
        }
        json::DocumentCreator body;
        json::ValueReference{body}["id"] = InstallationGUID();
        const http::HttpResult answer = token.SendRequest(bhttp::verb::post, "/api/hardware/v1/service", body.GetDocument());
        // A refused ping ends the same way as a missing token, so only an accepted one counts as
        // proof that the organisation can be reached.
        if (!Succeeded(answer.status)) {
            QDRM_LOG_WARN("[%s] PingCloudWithUpdateTime : Failed : %u : %s", http::QuotedForLog(id).c_str(),
                          static_cast<unsigned>(answer.status), http::QuotedForLog(answer.body).c_str());
            continue;
        }
        // The time is taken after the answer has arrived, so it marks a completed ping rather than
        // an attempt.
        CountDataSent(id, [](CloudSentItemsPerOrg& sent) { sent.lastPing = std::chrono::system_clock::now(); });
        QDRM_LOG_DEBUG(kCloudSection, "[%s] PingCloudWithUpdateTime : %s", http::QuotedForLog(id).c_str(), http::QuotedForLog(answer.body).c_str());
        // The way back from the blacklist: what the cloud may have missed is sent again, the
        // computer's record too (a start whose first token request got no answer never sent it).
        if (UnBlackListOrganization(id)) {
            // Has to follow UnBlackListOrganization, because PostComputerInformation returns early
            // for an organisation that is still blacklisted.
            PostComputerInformation(pass);
            HandleDiscoverChangedNotificationForOrg(std::string_view(id));
            PostAllDevicesToOrganization(std::string_view(id));
        }
    }
}

}  // namespace qdrm::api
