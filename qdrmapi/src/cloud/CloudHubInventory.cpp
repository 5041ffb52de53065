// The hubs of each organisation's cloud inventory: which to send, POST and PATCH,
// the reconcile with the cloud's list, and the update that marks a vanished hub.
#include <algorithm>
#include <set>

#include "CloudOrganisations.h"
#include "CloudPostBatch.h"
#include "CloudRequests.h"
#include "CloudRetries.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/CloudPaths.h"
#include "qdrmapi/cloud/CloudStatusQuery.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskList.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

using namespace cloudsync;
namespace bhttp = boost::beast::http;
using http::cloud::CloudConfiguration;

CloudNotificationService::HubMap CloudNotificationService::DiscoveredHubs() {
    auto* discovery = CoreDiscovery::Instance();
    return discovery ? discovery->GetRawDiscoveredDevices() : HubMap{};
}

void CloudNotificationService::HandleDiscoverChangedNotificationForOrg(const std::string& organisation,
                                                                       json::ConstValueReference entry) {
    if (m_stopping.load()) return;
    QDRM_LOG_DEBUG(kCloudSection, "[%s] HandleDiscoverChangedNotificationForOrg", http::QuotedForLog(organisation).c_str());
    if (!IsText(entry["secret"])) {
        QDRM_LOG_WARN("[%s] No secret - skipping", http::QuotedForLog(organisation).c_str());
        return;
    }
    if (!IsUsableOrganisationId(organisation)) {
        QDRM_LOG_WARN("[%s] Invalid organization id - skipping", http::QuotedForLog(organisation).c_str());
        return;
    }
    RunHubPass(organisation, [this, &organisation] {
        RunPass(organisation, [this](const OrganisationPass& pass) { PostHubsOfOrganisation(pass); });
    });
}

void CloudNotificationService::RunHubPass(const std::string& organisation, const std::function<void()>& pass) {
    {
        std::lock_guard lock(m_hubPassesMutex);
        const auto [entry, first] = m_hubPasses.try_emplace(organisation, false);
        if (!first) {
            // The running pass goes once more when done: what changed meanwhile is not lost.
            entry->second = true;
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Hub pass runs - it goes once more when done", http::QuotedForLog(organisation).c_str());
            return;
        }
    }
    struct Done {
        CloudNotificationService& service;
        const std::string& organisation;
        ~Done() {
            std::lock_guard lock(service.m_hubPassesMutex);
            service.m_hubPasses.erase(organisation);
        }
    } done{*this, organisation};
    for (;;) {
        pass();
        std::lock_guard lock(m_hubPassesMutex);
        bool& again = m_hubPasses[organisation];
        if (!again || m_stopping.load()) return;
        again = false;
    }
}

void CloudNotificationService::PostHubsOfOrganisation(const OrganisationPass& pass) {
    const std::string& organisation = pass.Organisation();
    if (!UpdateHubDefinitions(pass)) {
        QDRM_LOG_WARN("[%s] Could not update hub definitions", http::QuotedForLog(organisation).c_str());
        return;
    }
    QDRM_LOG_INFO("[%s] Processing hubs", http::QuotedForLog(organisation).c_str());
    auto stored = std::make_shared<json::DocumentCreator>();
    LoadStoredHashes(HashKind::Hubs, organisation, *stored);
    const HubMap hubs = DiscoveredHubs();
    HubSelection selection;
    if (!WithHubs([&] { DetermineHubsToUpdate(hubs, organisation, json::ConstValueReference(*stored), selection); }))
        return;
    // A hub whose post failed waits out its pause; one whose post may have reached the
    // cloud waits for the reconcile to look for it.
    for (auto it = selection.begin(); it != selection.end();) {
        const std::string& serial = it->first.GetSerialNumber();
        const auto wait = m_hubRetries->Wait(organisation, serial);
        if (m_hubRetries->IsUnsettled(organisation, serial)) {
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Hub %s waits for the next reconcile", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str());
        } else if (wait.count() > 0) {
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Hub %s waits %lld ms before it is sent again", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str(), static_cast<long long>(wait.count()));
            ScheduleHubRetry(wait);
        } else {
            ++it;
            continue;
        }
        it = selection.erase(it);
    }
    UpdateAllOrganizationHubs(pass, selection, hubs, stored);
}

void CloudNotificationService::DetermineHubsToUpdate(const HubMap& hubs, const std::string& organisation,
                                                     json::ConstValueReference stored, HubSelection& selection) {
    for (const auto& [descriptor, hub] : hubs) {
        if (descriptor.GetType() != common::ConnectionDescriptor::Type::Serial || !hub) continue;
        const std::string& serial = descriptor.GetSerialNumber();
        // A hub without a serial number has no name in the cloud.
        if (serial.empty()) continue;
        const json::ConstValueReference entry = stored[serial];
        const bool known = IsText(entry["id"]) && entry["id"]->GetStringLength() > 0;
        if (!known && hub->WasRemovedFromUSBTree()) {
            // A hub gone from the USB tree is never new: a record of it that the cloud
            // holds is taken up by the reconcile, and its return is posted then.
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Hub %s has left and has no record here - nothing to send",
                           http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str());
        } else if (entry->IsNull()) {
            QDRM_LOG_INFO("[%s] New hub found : %s", http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str());
            selection[descriptor] = true;
        } else if (!entry["hash"]->IsUint64()) {
            // An entry with the cloud's id and no hash was taken up from the cloud's list,
            // or names a record marked disconnected: it is updated under that id, not
            // posted as a second record.
            QDRM_LOG_INFO("[%s] No old hash for hub %s%s", http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str(),
                          known ? " - updating its cloud entry" : "");
            selection[descriptor] = !known;
        } else if (hub->IsActivated() && hub->IsReadUnderway()) {
            // Half read, an open hub looks changed (after a restart, say): the cloud keeps
            // what it has until the read ends, whose recount of the hub list brings the
            // next pass. A hub closed as idle is not being read and is compared as it stands.
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Hub %s waits until it is read", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str());
        } else if (entry["hash"]->GetUint64() != hub->GetCloudStorageHash()) {
            QDRM_LOG_INFO("[%s] Hub hash changed : %s", http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str());
            selection[descriptor] = false;
        }
    }
}

bool CloudNotificationService::UpdateAllOrganizationHubs(const OrganisationPass& pass, const HubSelection& selection,
                                                         const HubMap& hubs,
                                                         std::shared_ptr<const json::DocumentCreator> stored) {
    if (m_stopping.load() || selection.empty()) return false;
    const std::string& organisation = pass.Organisation();
    const auto token = pass.Token(CloudConfiguration::AUDIENCE_HARDWARE, "Organization.Hub.Write");
    if (!token.IsValid()) {
        QDRM_LOG_WARN("[%s] Could not update hubs : %s", http::QuotedForLog(organisation).c_str(), token.m_error.c_str());
        BlackListOrganization(organisation, token.m_error);
        EraseAllPendingDevicesForOrg(organisation);
        return false;
    }
    lib::CallbackActiveScope active(m_callbackActive);
    auto batch = std::make_shared<PostBatch>();
    batch->organisation = organisation;
    batch->token = token;
    // The posts own what they read, as they own their batch.
    auto shared = std::make_shared<const HubMap>(hubs);
    auto list = std::make_shared<lib::TaskList>();
    for (const auto& [descriptor, isNew] : selection)
        list->Add(m_jobs.Wrap([this, batch, shared, stored, descriptor = descriptor, isNew = isNew] {
                      StoredHashChanges own;
                      const CloudPostOutcome outcome = UpdateOrganizationHub(
                          batch->organisation, *batch->token, *shared, descriptor, isNew, json::ConstValueReference(*stored), own);
                      JoinBatch(HashKind::Hubs, *batch, outcome, own);
                  }),
                  "UpdateOrganizationHub(%s)", descriptor.GetSerialNumber().c_str());
    list->RunSequentially(m_timing.m_parallelPosts);
    EndBatch(HashKind::Hubs, *batch);
    return batch->posted.load();
}

CloudPostOutcome CloudNotificationService::UpdateOrganizationHub(const std::string& organisation,
                                                                 const http::cloud::AccessToken& token,
                                                                 const HubMap& hubs,
                                                                 const common::ConnectionDescriptor& descriptor,
                                                                 const bool& isNew, json::ConstValueReference stored,
                                                                 StoredHashChanges& changes) {
    if (m_stopping.load()) return CloudPostOutcome::NotSent;
    const std::string& serial = descriptor.GetSerialNumber();
    const auto found = hubs.find(descriptor);
    if (found == hubs.end() || !found->second) {
        QDRM_LOG_WARN("Could not find hub %s", PrintableText(serial).c_str());
        return CloudPostOutcome::NotSent;
    }
    Device* hub = found->second;
    json::DocumentCreator record;
    std::uint64_t hash = 0;
    // The hash is taken before the record is made: a change while the request is under
    // way then shows at the next pass instead of being taken for posted.
    if (!WithHubs([&] {
            hash = hub->GetCloudStorageHash();
            CreateJsonForHub(record, *hub);
        }))
        return CloudPostOutcome::NotSent;

    bhttp::verb verb = bhttp::verb::post;
    std::string path = "/api/hardware/v1/hub";
    if (isNew) {
        QDRM_LOG_INFO("[%s] New hub found : %s", http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str());
    } else {
        QDRM_LOG_INFO("[%s] Hub hash changed : %s", http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str());
        const json::ConstValueReference id = stored[serial]["id"];
        if (!IsText(id) || id->GetStringLength() == 0) {
            QDRM_LOG_ERROR("[%s] Could not get id for hub %s", http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str());
            return CloudPostOutcome::NotSent;
        }
        json::ValueReference{record}["id"] = id;
        verb = bhttp::verb::patch;
        path = "/api/hardware/v1/hubs/" + EncodeCloudSegment(TextOf(id));
    }
    const http::HttpResult answer = token.SendRequest(verb, path, record.GetDocument());
    if (!Succeeded(answer.status)) {
        // Only an update names a record the cloud may have lost; a new hub's post that
        // meets "not found" was refused on its way, and goes again after its pause.
        const bool notFound = answer.status == 404 ||
                              (answer.status == 500 && answer.body.find("Resource Not Found") != std::string::npos);
        if (notFound && verb == bhttp::verb::patch) {
            QDRM_LOG_ERROR("[%s] Could not update hub %s : %u : %s", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str(), static_cast<unsigned>(answer.status),
                           http::QuotedForLog(answer.body).c_str());
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Hub %s not found in cloud, re-checking cloud state",
                           http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str());
            NoteOutcome(HashKind::Hubs, organisation, serial, CloudPostOutcome::NotFound, answer.body);
            return CloudPostOutcome::NotFound;
        }
        const auto outcome = answer.mayHaveArrived ? CloudPostOutcome::Unsettled : CloudPostOutcome::Failed;
        const auto pause =
            NoteOutcome(HashKind::Hubs, organisation, serial, outcome, std::to_string(answer.status) + " : " + answer.body);
        if (outcome == CloudPostOutcome::Failed) ScheduleHubRetry(pause);
        return outcome;
    }
    // The cloud took the hub but did not say under which id: the reconcile finds it in
    // the cloud's list.
    const auto unnamed = [&](const char* why) {
        NoteOutcome(HashKind::Hubs, organisation, serial, CloudPostOutcome::Unsettled,
                    std::string(why) + " : " + answer.body);
        return CloudPostOutcome::Unsettled;
    };
    rapidjson::Document reply;
    if (!json::ParseJSONText(reply, answer.body)) return unnamed("the answer is no JSON");
    const json::ConstValueReference result = json::ConstValueReference(reply)["result"];
    if (result->IsNull()) return unnamed("the answer has no result");
    if (!IsText(result["id"])) return unnamed("the answer names no id");
    CountDataSent(organisation, [](CloudSentItemsPerOrg& sent) { ++sent.hubsPosted; });
    // A hub that has left keeps its entry, with its hash as gone: nothing is sent while it
    // stays away, and its return updates the same record.
    changes.Set(serial, TextOf(result["id"]), hash);
    const auto tree = IUSBTreeLookup::Current();
    std::shared_ptr<USBNode> node = tree ? tree->FindNodeByConnectionDescriptor(descriptor) : nullptr;
    const json::ConstValueReference posted(record);
    const std::string status = TextOf(result["host"]["connection"]["status"]);
    RecordPostedStatus(organisation, serial, [&](LastPostedStatus& entry) {
        entry.node = node;
        entry.organization = organisation;
        entry.serialNumber = serial;
        if (IsText(posted["name"])) entry.name = TextOf(posted["name"]);
        entry.locationId = node ? static_cast<std::int32_t>(node->m_locationID) : -1;
        entry.isHub = true;
        entry.connectionStatus = status;
        entry.lastPosted = std::chrono::system_clock::now();
        ++entry.postCount;
    });
    NoteOutcome(HashKind::Hubs, organisation, serial, CloudPostOutcome::Posted, {});
    return CloudPostOutcome::Posted;
}

void CloudNotificationService::CheckServiceCloudStateHubs(const OrganisationPass& pass, std::vector<std::string>& repost,
                                                          bool initial) {
    const std::string& organisation = pass.Organisation();
    if (!PassReconcileGate(HashKind::Hubs, organisation)) return;
    // What was posted is read before the cloud's list: a hub whose post is answered
    // between the two would be in the stored hashes and not yet in the list, and be
    // posted once more.
    json::DocumentCreator stored;
    LoadStoredHashes(HashKind::Hubs, organisation, stored);
    // Posts that may have reached the cloud unanswered before the list was asked for: the
    // list shows whether they took effect.
    const std::vector<std::string> unsettled = m_hubRetries->UnsettledOf(organisation);
    const bool anyStored = stored.GetDocument().IsObject() && stored.GetDocument().MemberCount() > 0;
    CloudStatusQuery::Result cloudHubs;
    std::string error;
    if (!CloudStatusQuery::GetCloudHubDefinitions(
            cloudHubs, error, pass,
            anyStored ? CloudStatusQuery::NotFoundList::Failure : CloudStatusQuery::NotFoundList::Empty)) {
        QDRM_LOG_ERROR("[%s] CheckServiceCloudStateHubs : Could not get hub definitions", http::QuotedForLog(organisation).c_str());
        std::lock_guard lock(m_organizationMutex);
        m_organizationErrors[organisation] = error;
        return;
    }
    const std::string guid = InstallationGUID();
    const HubMap hubs = DiscoveredHubs();
    StoredHashChanges changes;
    std::vector<GoneRecord> disconnects;
    // A hub here that neither the stored hashes nor the cloud's list holds as this
    // service's: a hub pass posts it, unless the organisation waits out its blacklist
    // (the ping that lifts it sends the hubs).
    bool unposted = false;
    const bool blacklisted = IsOrganizationBlackListed(organisation);
    const bool read = WithHubs([&] {
        const auto here = [&hubs](const std::string& serial) {
            return std::any_of(hubs.begin(), hubs.end(), [&serial](const auto& hub) {
                return hub.first.GetSerialNumber() == serial && hub.second && !hub.second->WasRemovedFromUSBTree();
            });
        };
        // The cloud records the stored entries name, and the hubs whose stored record stands.
        std::set<std::string> named;
        std::set<std::string> held;
        for (const auto& item : json::ConstValueReference(stored)) {
            const std::string serial = TextOf(item.key);
            // The cloud lists hubs by its own ids: the stored id names the entry, and a
            // cloud that uses serial numbers as ids finds it by serial number too.
            auto cloud = cloudHubs.end();
            if (IsText(item.value["id"])) cloud = cloudHubs.find(TextOf(item.value["id"]));
            if (cloud == cloudHubs.end()) cloud = cloudHubs.find(serial);
            if (cloud == cloudHubs.end()) {
                QDRM_LOG_INFO("[%s] Hub not found in cloud, will re-post", PrintableText(serial).c_str());
                changes.Remove(serial);
                continue;
            }
            named.insert(cloud->first);
            if (!here(serial)) {
                if (cloud->second.serialPortStatus == "disconnected" || cloud->second.serviceId != guid) continue;
                QDRM_LOG_INFO("[%s] Hub thought to be connected to us, when it is missing, marking as disconnected",
                              PrintableText(serial).c_str());
                disconnects.push_back({cloud->first, serial, true, true, std::nullopt});
            } else if (cloud->second.serviceId != guid) {
                QDRM_LOG_INFO("[%s] Hub not thought to be on this service, will re-post",
                              PrintableText(serial).c_str());
                changes.Remove(serial);
            } else {
                held.insert(serial);
                // Marked disconnected while it is here (its return was not stored as sent,
                // say): without its hash the entry counts as changed, and the pass that
                // follows updates it.
                if (cloud->second.serialPortStatus == "disconnected") {
                    QDRM_LOG_INFO("[%s] Hub thought to be disconnected, when it is present, updating it",
                                  PrintableText(serial).c_str());
                    changes.ForgetHash(serial);
                }
            }
        }
        // The records of this service that no stored entry names: a hub here whose post
        // was answered too late, or whose stored entry was lost, takes its record up
        // rather than being posted again; any other such record (of a hub gone, or a
        // second one of a hub here) is marked disconnected, never left "connected".
        for (const auto& [id, entry] : cloudHubs) {
            if (entry.serviceId != guid || entry.serialNumber.empty() || named.count(id)) continue;
            const std::string& serial = entry.serialNumber;
            if (here(serial) && !held.count(serial)) {
                QDRM_LOG_INFO("[%s] Hub %s is in the cloud as this service's under %s - taking it up",
                              http::QuotedForLog(organisation).c_str(), http::QuotedForLog(serial).c_str(),
                              http::QuotedForLog(id).c_str());
                changes.Adopt(serial, id);
                held.insert(serial);
            } else if (entry.serialPortStatus != "disconnected") {
                QDRM_LOG_INFO(
                    "[%s] Hub record %s of %s is connected to us in the cloud, when the hub is missing or held "
                    "by another record, marking as disconnected",
                    http::QuotedForLog(organisation).c_str(), http::QuotedForLog(id).c_str(),
                    http::QuotedForLog(serial).c_str());
                disconnects.push_back({id, serial, !here(serial), false, std::nullopt});
            }
        }
        for (const auto& [descriptor, hub] : hubs) {
            const std::string& serial = descriptor.GetSerialNumber();
            if (descriptor.GetType() != common::ConnectionDescriptor::Type::Serial || serial.empty() || !hub ||
                hub->WasRemovedFromUSBTree() || held.count(serial))
                continue;
            if (json::ConstValueReference(stored)[serial]->IsNull()) unposted = !blacklisted;
        }
    });
    if (!read) return;
    // What the cloud did not take is tried again by the next reconcile.
    for (const GoneRecord& hub : disconnects) MarkDisconnected(HashKind::Hubs, pass, hub, changes);
    // The unsettled posts are settled: taken up above, or free to go again.
    for (const std::string& serial : unsettled) m_hubRetries->Forget(organisation, serial);
    if (changes.Empty() && unsettled.empty() && !unposted) return;
    if (!initial) repost.push_back(organisation);
    SaveStoredHashChanges(HashKind::Hubs, organisation, changes);
}

bool CloudNotificationService::PatchDisconnectedHub(const OrganisationPass& pass, const std::string& cloudId,
                                                    const std::string& serialNumber, bool ofGoneHub) {
    rapidjson::Document reply;
    if (!PatchDisconnected(pass,
                           {"PatchDisconnectedHub", "hub", "Hub", "Organization.Hub.Read Organization.Hub.Write",
                            "serialPort", "/api/hardware/v1/hubs/" + EncodeCloudSegment(cloudId), {}},
                           reply))
        return false;
    // A second record of a hub here says nothing of the hub's own status.
    if (!ofGoneHub) return true;
    RecordPostedStatus(pass.Organisation(), serialNumber, [](LastPostedStatus& entry) {
        entry.connectionStatus = "disconnected";
        entry.lastPosted = std::chrono::system_clock::now();
    });
    return true;
}

void CloudNotificationService::CheckHubsForUpdateAfterActivation() {
    if (m_stopping.load() || !m_started.load()) return;
    std::lock_guard lock(m_timerMutex);
    if (m_hubActivationTimer &&
        lib::TimerManager::RescheduleIfWaiting(m_hubActivationTimer, m_timing.m_hubActivationDelay))
        return;
    m_hubActivationTimer = lib::TimerManager::Add(m_timing.m_hubActivationDelay,
                                                  Handler([this] { HandleDiscoverChangedNotification(); }),
                                                  "CheckHubsForUpdateAfterActivation");
}

void CloudNotificationService::ScheduleHubRetry(std::chrono::milliseconds pause) {
    if (m_stopping.load()) return;
    const auto due = std::chrono::steady_clock::now() + pause;
    std::lock_guard lock(m_timerMutex);
    // An armed retry that comes sooner serves: its pass arms the next for what still waits.
    if (m_hubRetryTimer && m_hubRetryDue <= due) return;
    m_hubRetryDue = due;
    if (m_hubRetryTimer && lib::TimerManager::RescheduleIfWaiting(m_hubRetryTimer, pause)) return;
    m_hubRetryTimer = lib::TimerManager::Add(pause, Handler([this] {
                                                 {
                                                     std::lock_guard lock(m_timerMutex);
                                                     m_hubRetryTimer.reset();
                                                 }
                                                 HandleDiscoverChangedNotification();
                                             }),
                                             "Cloud RetryHubs");
}

}  // namespace qdrm::api
