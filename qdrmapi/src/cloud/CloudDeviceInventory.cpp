// The USB devices of each organisation's cloud inventory: which nodes count, the queue
// with its debounced pass, the device post, the reconcile with the cloud's list and the
// update that marks a vanished device.
#include <optional>
#include <set>

#include "CloudHubWaits.h"
#include "CloudOrganisations.h"
#include "CloudPostBatch.h"
#include "CloudRequests.h"
#include "CloudRetries.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/cloud/CloudPaths.h"
#include "qdrmapi/cloud/CloudStatusQuery.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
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

namespace {

unsigned short Vendor(const USBNode& node) { return node.m_vidPid.m_vendorID; }
unsigned short Product(const USBNode& node) { return node.m_vidPid.m_productID; }

}  // namespace

// Gate for the whole inventory: it is asked when a device is queued and again when its pass runs,
// since a node can change in between. Once the service is stopping it turns every node away, so
// nothing more is queued. The order of the tests only decides which reason is logged.
bool CloudNotificationService::IsStorableNode(const std::shared_ptr<USBNode>& node) const {
    if (m_stopping.load() || !node) return false;
    const USBNode& n = *node;
    if (n.m_isHub) {
        QDRM_LOG_DEBUG(kCloudSection, "Ignoring hub : [%04hx:%04hx] %s", Vendor(n), Product(n),
                       n.PrintableNames().c_str());
        return false;
    }
    if (n.m_hostControllerType != HostControllerType::Unknown) {
        QDRM_LOG_DEBUG(kCloudSection, "Ignoring host controller : [%04hx:%04hx] %s", Vendor(n), Product(n),
                       n.PrintableNames().c_str());
        return false;
    }
    // The serial number is the key of the pending map, of the stored hashes and of the match with
    // the cloud's list, so a device without one could not be told from another.
    if (n.m_serialNumber.empty()) {
        QDRM_LOG_DEBUG(kCloudSection, "No serial number for device - ignoring : [%04hx:%04hx] %s", Vendor(n),
                       Product(n), n.PrintableNames().c_str());
        return false;
    }
    // The device post names the hub by this serial number in its path, so without it there would
    // be no address to send to.
    if (n.GetHubPortAssignment().m_hubSerialNumber.empty()) {
        QDRM_LOG_DEBUG(kCloudSection, "Device not attached to a hub - ignoring : [%04hx:%04hx] %s", Vendor(n),
                       Product(n), n.PrintableNames().c_str());
        return false;
    }
    if (n.m_errors) {
        QDRM_LOG_DEBUG(kCloudSection, "USB Errors for device - ignoring : [%04hx:%04hx] %s", Vendor(n), Product(n),
                       n.PrintableNames().c_str());
        return false;
    }
    if (n.IsLikelyQuendariumUnit()) {
        QDRM_LOG_DEBUG(kCloudSection, "Device is a Quendarium hub FTDI - ignoring : [%04hx:%04hx] %s", Vendor(n),
                       Product(n), n.PrintableNames().c_str());
        return false;
    }
    return true;
}

// Returns the ids that are configured and not blacklisted. `anyEntry` separates an empty list from
// one where no entry qualifies: with two entries, one blacklisted and one not configured, the
// result is empty but `anyEntry` is true.
std::vector<std::string> CloudNotificationService::WorkingOrganisations(bool& anyEntry) const {
    const rapidjson::Document file = LoadOrganisations();
    const std::vector<OrganisationEntry> entries = ListOrganisations(file, *m_unknownEntries);
    anyEntry = !entries.empty();
    if (!anyEntry) QDRM_LOG_DEBUG(kCloudSection, "No organizations found");
    std::vector<std::string> ids;
    for (const OrganisationEntry& entry : entries)
        if (entry.state == OrganisationEntry::State::Configured && !IsOrganizationBlackListed(entry.id))
            ids.push_back(entry.id);
    return ids;
}

void CloudNotificationService::HandleUSBDeviceAddedNotification(std::shared_ptr<USBNode> node) {
    QueueAttachedOrDetached(node, true);
}

void CloudNotificationService::HandleUSBDeviceRemovedNotification(std::shared_ptr<USBNode> node) {
    QueueAttachedOrDetached(node, false);
}

// Arrival and departure take the same path, and `attached` only changes the log text. The status
// that is sent is read from the node when the record is built, so a device plugged in and pulled
// out within the delay is sent once, as it then is.
void CloudNotificationService::QueueAttachedOrDetached(const std::shared_ptr<USBNode>& node, bool attached) {
    if (m_stopping.load() || !node) return;
    bool anyEntry = false;
    const std::vector<std::string> organisations = WorkingOrganisations(anyEntry);
    if (!anyEntry || !IsStorableNode(node)) return;
    const auto hub = node->GetHubPortAssignment();
    if (attached)
        QDRM_LOG_INFO("HandleUSBDeviceNotification ADDED : %s on %s %d", node->PrintableNames().c_str(),
                      PrintableText(hub.m_hubSerialNumber).c_str(), hub.m_hubPort);
    else
        QDRM_LOG_INFO("HandleUSBDeviceNotification REMOVE : %s removed from %s", node->PrintableNames().c_str(),
                      PrintableText(hub.m_hubSerialNumber).c_str());
    for (const std::string& id : organisations) InsertPendingDevice(node, id);
    // One timer serves all organisations, so it is set once after the loop. Each further event
    // moves it back again, which gathers a burst of events into one pass.
    if (!organisations.empty())
        SetDeviceTimer(m_timing.m_pendingDeviceDelay);
    else
        QDRM_LOG_DEBUG(kCloudSection, "%s device (%s) was not posted to any configured organisations (missing secret?)",
                       attached ? "New" : "Removed", PrintableText(node->m_serialNumber).c_str());
}

// Queues the node only for those organisations whose stored hash differs from its present one, so
// a notification that changed nothing in the hash costs no post.
void CloudNotificationService::CheckDeviceHashForUpdate(const std::shared_ptr<USBNode>& node) {
    if (m_stopping.load() || !node) return;
    bool anyEntry = false;
    const std::vector<std::string> organisations = WorkingOrganisations(anyEntry);
    if (!anyEntry || !IsStorableNode(node)) return;
    const std::uint64_t hash = node->GetCloudStorageHash();
    for (const std::string& id : organisations) {
        json::DocumentCreator stored;
        LoadStoredHashes(HashKind::Devices, id, stored);
        const json::ConstValueReference entry = json::ConstValueReference(stored)[node->m_serialNumber]["hash"];
        // A missing entry or hash reads as 0. With a node hash of 41, a stored 41 is skipped,
        // while a stored 40 or no entry at all (0) queues the device.
        if ((entry->IsUint64() ? entry->GetUint64() : 0) == hash) continue;
        const auto hub = node->GetHubPortAssignment();
        QDRM_LOG_INFO("HandleUSBDeviceNotification CHANGE : %s on %s %d", node->PrintableNames().c_str(),
                      PrintableText(hub.m_hubSerialNumber).c_str(), hub.m_hubPort);
        InsertPendingDevice(node, id);
        SetDeviceTimer(m_timing.m_pendingDeviceDelay);
    }
}

// Without a tree, or when no node has this serial number, nothing is queued.
void CloudNotificationService::CheckDeviceHashForUpdate(const std::string& serialNumber) {
    if (m_stopping.load()) return;
    const USBTree* tree = USBTree::Instance();
    if (const auto node = tree ? tree->FindNodeBySerialNumber(serialNumber, true, false) : nullptr)
        CheckDeviceHashForUpdate(node);
}

void CloudNotificationService::PostAllDevicesToOrganization(std::string_view organisation) {
    const rapidjson::Document file = LoadOrganisations();
    // The entry is a reference taken from `file`, so the document has to stay alive until the call
    // below returns.
    const std::string id(organisation);
    if (const json::ConstValueReference entry = EnrolledEntry(file, id); !entry->IsNull())
        PostAllDevicesToOrganization(id, entry);
}

// Queues every storable device whatever its hash. The pass compares hashes itself and drops the
// unchanged ones, so calling this more often than needed sends no duplicates.
void CloudNotificationService::PostAllDevicesToOrganization(const std::string& organisation,
                                                            json::ConstValueReference entry) {
    if (m_stopping.load()) return;
    if (IsOrganizationBlackListed(organisation))
        QDRM_LOG_DEBUG(kCloudSection, "[%s] PostAllDevicesToOrganization : org blacklisted", http::QuotedForLog(organisation).c_str());
    QDRM_LOG_DEBUG(kCloudSection, "[%s] PostAllDevicesToOrganization", http::QuotedForLog(organisation).c_str());
    // Stops before anything is queued: an organisation without a secret or with an unusable id
    // could not be posted to.
    if (!IsText(entry["secret"]) || !IsUsableOrganisationId(organisation)) {
        QDRM_LOG_WARN("[%s] No secret - skipping", http::QuotedForLog(organisation).c_str());
        return;
    }
    if (const USBTree* tree = USBTree::Instance())
        for (const auto& node : tree->GetAllUSBNodesList())
            if (IsStorableNode(node)) InsertPendingDevice(node, organisation);
    // Set even if nothing was queued; a pass that finds the queue empty simply returns.
    SetDeviceTimer(m_timing.m_pendingDeviceDelay);
}

// Each id is looked up again by the overload it is passed to, so an organisation that has lost its
// entry since the list was made is skipped.
void CloudNotificationService::QueuePresentDevices() {
    bool anyEntry = false;
    for (const std::string& id : WorkingOrganisations(anyEntry)) PostAllDevicesToOrganization(std::string_view(id));
}

// Drops what is queued for the organisation and reports an empty set of awaited hubs, so that no
// hub is still waited for on behalf of devices that are gone from the queue. The queue's lock is
// released before that call.
void CloudNotificationService::EraseAllPendingDevicesForOrg(const std::string& organisation) {
    QDRM_LOG_DEBUG(kCloudSection, "[%s] Erasing all pending devices", http::QuotedForLog(organisation).c_str());
    {
        std::lock_guard lock(m_pendingDevicesMutex);
        m_pendingDevices.erase(organisation);
    }
    m_hubWaits->PassEnded(organisation, {});
}

void CloudNotificationService::InsertPendingDevice(const std::shared_ptr<USBNode>& node,
                                                   const std::string& organisation) {
    // One that could never be sent (no hub serial number, for one) is not queued: it
    // would be looked at again and again.
    if (!IsStorableNode(node)) return;
    std::lock_guard lock(m_pendingDevicesMutex);
    // Keyed by organisation, then serial number: a device queued several times before the pass is
    // one entry holding the latest node.
    m_pendingDevices[organisation][node->m_serialNumber] = node;
}

// Sets the pass to `delay` from now, even if that is later than the time already set; this is what
// makes the queue debounced. Use DevicePassWithin where a pass that is due sooner must not be
// pushed back.
void CloudNotificationService::SetDeviceTimer(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_timerMutex);
    if (m_stopping.load()) return;
    m_deviceTimerDue = std::chrono::steady_clock::now() + delay;
    // A timer that is still waiting is moved. If it can no longer be moved, for instance because
    // its callback has begun, a new one is added, so a device queued during a pass still gets a
    // pass of its own.
    if (m_deviceTimer && lib::TimerManager::RescheduleIfWaiting(m_deviceTimer, delay)) return;
    m_deviceTimer =
        lib::TimerManager::Add(delay, Handler([this] { HandlePendingUSBDevices(); }), "Cloud HandlePendingUSBDevices");
}

// Brings the pass forward but does not delay it. With a pass due in 2 seconds, asking for 5
// changes nothing; with one due in 10 seconds, it is moved to 5. The lock ends before
// SetDeviceTimer, which takes the same mutex itself.
void CloudNotificationService::DevicePassWithin(std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(m_timerMutex);
        if (m_deviceTimer && m_deviceTimerDue <= std::chrono::steady_clock::now() + delay) return;
    }
    SetDeviceTimer(delay);
}

// The timer's callback: it takes the whole queue, handles the organisations side by side and arms
// the timer again for the devices that were put back.
void CloudNotificationService::HandlePendingUSBDevices() {
    {
        std::lock_guard lock(m_timerMutex);
        // The handle is cleared first. DevicePassWithin would otherwise see a timer whose due time
        // has passed, take it for a pass still to come and arm nothing, leaving devices put back
        // during this pass in the queue.
        m_deviceTimer.reset();
    }
    lib::CallbackActiveScope active(m_callbackActive);
    const rapidjson::Document file = LoadOrganisations();
    if (ListOrganisations(file, *m_unknownEntries).empty()) {
        std::lock_guard lock(m_pendingDevicesMutex);
        // With no organisation listed there is nobody to send to, so the queue is emptied rather
        // than kept for later.
        m_pendingDevices.clear();
        QDRM_LOG_DEBUG(kCloudSection, "No organizations found");
        return;
    }
    std::map<std::string, NodeMap> pending;
    {
        std::lock_guard lock(m_pendingDevicesMutex);
        // Swapping takes the queue in one step under the lock. Devices that arrive during the
        // pass, or are put back by it, go into the fresh map and are not lost when `pending` is
        // destroyed.
        pending.swap(m_pendingDevices);
    }
    if (pending.empty() || m_stopping.load()) return;

    // Each organisation on its own, as in the other passes: one whose identity provider or
    // cloud does not answer holds up no other.
    std::vector<const std::pair<const std::string, NodeMap>*> organisations;
    // Pointers into `pending` give index access for the parallel run. They stay valid because the
    // map is not changed after the swap.
    for (const auto& entry : pending) organisations.push_back(&entry);
    // One slot for each organisation, so the parallel passes write to different elements and need
    // no lock. A slot starts at zero and stays there when its pass puts nothing back or is not
    // run.
    std::vector<std::chrono::milliseconds> again(organisations.size());
    ForEachOrganisationAtOnce(organisations.size(), [&](std::size_t i) {
        RunPass(organisations[i]->first,
                [&](const OrganisationPass& pass) { again[i] = PostPendingDevices(pass, organisations[i]->second); });
    });
    // The soonest a device put back is to be looked at again.
    std::chrono::milliseconds soonest{0};
    // Zero means no device was put back and is left out: from 0, 3000 and 500 ms the result is 500
    // ms.
    for (const auto delay : again)
        if (delay.count() > 0 && (soonest.count() == 0 || delay < soonest)) soonest = delay;
    // Not SetDeviceTimer: a device event during the pass may have armed an earlier one, which must
    // keep its time.
    if (soonest.count() > 0) DevicePassWithin(soonest);
}

// Sorts the queued devices into skipped, put back and to be sent, and runs the sending tasks
// together at the end. Returns the shortest delay after which a device put back is due again, or
// zero if there is none. A failed post queues its device itself and is not part of this value.
std::chrono::milliseconds CloudNotificationService::PostPendingDevices(const OrganisationPass& pass,
                                                                      const NodeMap& devices) {
    const std::string& organisation = pass.Organisation();
    std::chrono::milliseconds again{0};
    // Puts a device back for a later pass and keeps the smallest delay seen, with zero standing
    // for none so far.
    const auto putBack = [&](const std::shared_ptr<USBNode>& node, std::chrono::milliseconds delay) {
        InsertPendingDevice(node, organisation);
        if (again.count() == 0 || delay < again) again = delay;
    };
    json::DocumentCreator hubs;
    // Both sets of stored hashes are read once, so every device of the pass is judged against the
    // same state; what the tasks store does not alter it.
    LoadStoredHashes(HashKind::Hubs, organisation, hubs);
    json::DocumentCreator stored;
    LoadStoredHashes(HashKind::Devices, organisation, stored);
    // Shared, because each task holds its own reference to the batch while it adds its outcome.
    auto batch = std::make_shared<PostBatch>();
    batch->organisation = organisation;
    auto list = std::make_shared<lib::TaskList>();
    std::set<std::string> hubsWaitedFor;
    for (const auto& [serial, node] : devices) {
        // Queued while it could be sent, it may have left its hub's port since.
        if (!IsStorableNode(node)) continue;
        // An earlier post may have reached the cloud without a usable answer, so sending it again
        // could create a second record. The device is not put back either: the reconcile returns
        // it through `repost` once it has compared the cloud's list.
        if (m_deviceRetries->IsUnsettled(organisation, serial)) {
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Device %s waits for the next reconcile", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str());
            continue;
        }
        // The pause after a failed post is still running. The device goes back with the time that
        // remains, so the next pass is not armed too early.
        if (const auto wait = m_deviceRetries->Wait(organisation, serial); wait.count() > 0) {
            putBack(node, wait);
            continue;
        }
        const std::string hubSerial = node->GetHubPortAssignment().m_hubSerialNumber;
        const json::ConstValueReference hub = json::ConstValueReference(hubs)[hubSerial];
        if (hub->IsNull() && !node->IsConnected()) {
            // Gone, and its hub's entry with it (the hub left too, or was never
            // posted): its record, when it has one, is marked disconnected under its
            // own id, which needs no hub. What fails is left to the reconcile.
            const json::ConstValueReference entry = json::ConstValueReference(stored)[serial];
            const std::uint64_t hash = node->GetCloudStorageHash();
            // Without a stored id there is no record to mark, and an equal hash means the device's
            // present state has already been stored.
            if (!IsText(entry["id"]) || (entry["hash"]->IsUint64() && entry["hash"]->GetUint64() == hash)) continue;
            // `serial` comes from a structured binding, which C++17 does not let a lambda capture
            // by its plain name, hence the copy. The id and hash are copied too, so the task does
            // not depend on the stored document.
            list->Add(m_jobs.Wrap([this, batch, pass, serial = serial, id = TextOf(entry["id"]), hash] {
                          StoredHashChanges own;
                          // Its hash as gone: nothing more is sent until it comes back.
                          const bool marked =
                              MarkDisconnected(HashKind::Devices, pass, {id, serial, true, true, hash}, own);
                          JoinBatch(HashKind::Devices, *batch,
                                    marked ? CloudPostOutcome::Posted : CloudPostOutcome::NotSent, own);
                      }),
                      "[%s] PatchDisconnectedDevice(%s)", organisation.c_str(), serial.c_str());
            continue;
        }
        // The hub has no stored entry yet and the post needs the hub in the cloud. The wait is
        // recorded under the hub's serial number, and the device is looked at again after the hub
        // delay.
        if (hub->IsNull()) {
            m_hubWaits->Waiting(organisation, hubSerial, serial);
            hubsWaitedFor.insert(hubSerial);
            putBack(node, m_timing.m_hubNotPostedDelay);
            continue;
        }
        if (!IsText(hub["id"])) {
            QDRM_LOG_ERROR("[%s] Could not get hub id : %s", http::QuotedForLog(organisation).c_str(), PrintableText(hubSerial).c_str());
            continue;
        }
        const std::string hubId = TextOf(hub["id"]);
        const std::uint64_t hash = node->GetCloudStorageHash();
        const json::ConstValueReference entry = json::ConstValueReference(stored)[serial];
        // Decides between a new record, an update and nothing. A missing entry, or one without an
        // id, is posted as new. With id "a" and hash 7 stored and a node hash of 9, "a" is
        // updated; so is an entry whose hash was forgotten. With 7 on both sides the device is
        // skipped.
        bool isNew = false;
        std::string deviceId;
        if (entry->IsNull()) {
            QDRM_LOG_DEBUG(kCloudSection, "[%s] New device found : %s", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str());
            isNew = true;
        } else if (!IsText(entry["id"])) {
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Device id changed : %s", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str());
            isNew = true;
        } else if (!entry["hash"]->IsUint64() || entry["hash"]->GetUint64() != hash) {
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Device hash changed : %s", http::QuotedForLog(organisation).c_str(),
                           PrintableText(serial).c_str());
            deviceId = TextOf(entry["id"]);
        } else {
            continue;
        }
        // One token serves every post of the organisation in this pass.
        if (!batch->token) {
            // Requested at the first device that needs a post, so a pass in which nothing changed
            // asks for no token.
            batch->token = pass.Token(CloudConfiguration::AUDIENCE_HARDWARE, "Organization.Device.Write");
            if (!batch->token->IsValid()) {
                QDRM_LOG_WARN("[%s] Could not get token : %s - skipping further devices for this org",
                              http::QuotedForLog(organisation).c_str(), batch->token->m_error.c_str());
                // Without a token no post can succeed, so the organisation is blacklisted and its
                // queue dropped. This happens before the first post is added to the list;
                // disconnect tasks added earlier are still run below.
                BlackListOrganization(organisation, batch->token->m_error);
                EraseAllPendingDevicesForOrg(organisation);
                break;
            }
        }
        const char* newText = isNew ? "true" : "false";
        QDRM_LOG_INFO("[%s] Prepare: UpdateOrganizationDevice(%s, %s, %s, %s)", http::QuotedForLog(organisation).c_str(),
                      http::QuotedForLog(deviceId).c_str(), http::QuotedForLog(hubId).c_str(), PrintableText(serial).c_str(),
                      newText);
        list->Add(m_jobs.Wrap([this, batch, deviceId, hubId, serial = serial, node = node, isNew, hash, newText] {
                      QDRM_LOG_INFO("[%s] Run:     UpdateOrganizationDevice(%s, %s, %s, %s)",
                                    http::QuotedForLog(batch->organisation).c_str(), http::QuotedForLog(deviceId).c_str(),
                                    http::QuotedForLog(hubId).c_str(), PrintableText(serial).c_str(), newText);
                      // A copy that UpdateOrganizationDevice may overwrite with the id the cloud
                      // answers; that id, not the one passed in, is what gets stored.
                      std::string id = deviceId;
                      const CloudPostOutcome outcome =
                          UpdateOrganizationDevice(id, hubId, batch->organisation, *batch->token, node, isNew);
                      StoredHashChanges own;
                      // The hash was taken before the record was built. If the device changes in
                      // between, the older hash is stored and the next check still sees a
                      // difference, so the change is sent rather than missed.
                      if (outcome == CloudPostOutcome::Posted) own.Set(serial, id, hash);
                      JoinBatch(HashKind::Devices, *batch, outcome, own);
                  }),
                  "[%s] UpdateOrganizationDevice(%s)", organisation.c_str(), serial.c_str());
    }
    // Reported after the loop, when the set of hubs this pass still waits for is complete.
    m_hubWaits->PassEnded(organisation, hubsWaitedFor);
    if (list->size() == 0) return again;
    QDRM_LOG_DEBUG(kCloudSection, "[%s] Updating %zu devices", http::QuotedForLog(organisation).c_str(), list->size());
    list->RunSequentially(m_timing.m_parallelPosts);
    // Comes after the run, since each task adds its outcome and stored changes to the batch as it
    // finishes.
    EndBatch(HashKind::Devices, *batch);
    return again;
}

// Sends one device and returns how it went. `deviceId` works both ways: for an update it names the
// record to change, and after a successful post it holds the id from the answer. On any other
// outcome it is left as it was.
CloudPostOutcome CloudNotificationService::UpdateOrganizationDevice(std::string& deviceId,
                                                                    [[maybe_unused]] const std::string& hubId,
                                                                    const std::string& organisation,
                                                                    const http::cloud::AccessToken& token,
                                                                    const std::shared_ptr<USBNode>& node,
                                                                    const bool& isNew) {
    const USBNode& n = *node;
    json::DocumentCreator record;
    CreateJsonForDevice(record, node);
    if (isNew) {
        QDRM_LOG_INFO("[%s] New device found : [%04hx:%04hx] %s", http::QuotedForLog(organisation).c_str(), Vendor(n),
                      Product(n), n.PrintableNames().c_str());
    } else {
        QDRM_LOG_INFO("[%s] Device hash changed : [%04hx:%04hx] %s", http::QuotedForLog(organisation).c_str(), Vendor(n),
                      Product(n), n.PrintableNames().c_str());
        // Only an update carries an id. For a new device there is none yet, and the cloud's answer
        // supplies it.
        json::ValueReference{record}["id"] = deviceId;
    }
    // Read again here rather than handed over from the pass, so the path and the log lines name
    // the hub port the node reports now.
    const USBNode::HubPortAssignment hub = n.GetHubPortAssignment();
    const http::HttpResult answer = token.SendRequest(
        bhttp::verb::post, "/api/hardware/v1/hubs/" + EncodeCloudSegment(hub.m_hubSerialNumber) + "/device",
        record.GetDocument());
    const std::string& serial = n.m_serialNumber;
    if (!Succeeded(answer.status)) {
        // If the request may have arrived, the cloud may hold the device although no success came
        // back, so the post is unsettled instead of failed. A 404 overrides both, as it is a clear
        // answer.
        CloudPostOutcome outcome = answer.mayHaveArrived ? CloudPostOutcome::Unsettled : CloudPostOutcome::Failed;
        if (answer.status == 404) {
            QDRM_LOG_DEBUG(kCloudSection, "[%s] Could not post device %s to hub %s port %d, re-checking cloud state",
                           http::QuotedForLog(organisation).c_str(), PrintableText(serial).c_str(),
                           PrintableText(hub.m_hubSerialNumber).c_str(), hub.m_hubPort);
            outcome = CloudPostOutcome::NotFound;
        }
        const auto pause = NoteOutcome(HashKind::Devices, organisation, serial, outcome,
                                       std::to_string(answer.status) + " : " + answer.body);
        // Failed and not-found posts are queued again and retried within the pause that
        // NoteOutcome returns. An unsettled one is left to the reconcile, because a blind retry
        // could duplicate the record.
        if (outcome != CloudPostOutcome::Unsettled) {
            InsertPendingDevice(node, organisation);
            DevicePassWithin(pause);
        }
        return outcome;
    }
    // The cloud took the device but did not say under which id: the reconcile finds it
    // in the cloud's list.
    const auto unnamed = [&](const char* why) {
        NoteOutcome(HashKind::Devices, organisation, serial, CloudPostOutcome::Unsettled,
                    std::string(why) + " : " + answer.body);
        return CloudPostOutcome::Unsettled;
    };
    rapidjson::Document reply;
    // A success status alone is not enough: without an id from the answer, later changes and the
    // disconnect mark would have no record to address. Both checks therefore end as unsettled, not
    // as posted.
    if (!json::ParseJSONText(reply, answer.body)) return unnamed("the answer is no JSON");
    const json::ConstValueReference result = json::ConstValueReference(reply)["result"];
    if (!IsText(result["id"])) return unnamed("the answer names no id");
    deviceId = TextOf(result["id"]);
    // Reached only once the answer has named an id, so unsettled posts are not counted.
    CountDataSent(organisation, [](CloudSentItemsPerOrg& sent) { ++sent.devicesPosted; });
    const std::string status = TextOf(result["connection"]["status"]);
    RecordPostedStatus(organisation, n.m_serialNumber, [&](LastPostedStatus& entry) {
        entry.node = node;
        entry.organization = organisation;
        entry.serialNumber = n.m_serialNumber;
        entry.connectionStatus = status;
        entry.lastPosted = std::chrono::system_clock::now();
        entry.locationId = static_cast<std::int32_t>(n.m_locationID);
        ++entry.postCount;
    });
    NoteOutcome(HashKind::Devices, organisation, serial, CloudPostOutcome::Posted, {});
    return CloudPostOutcome::Posted;
}

// Compares the stored entries, the cloud's list and the devices present, in that order of steps:
// stored entries first, then cloud records no entry names, then unsettled posts. Corrections
// gather in `changes` and are saved at the end; devices to send again go to `repost`. With
// `initial` set, devices whose entry was removed or adopted are not added there, while wrongly
// disconnected and unsettled ones still are.
void CloudNotificationService::CheckServiceCloudStateDevices(const OrganisationPass& pass, NodeMap& repost,
                                                             bool initial) {
    const std::string& organisation = pass.Organisation();
    if (m_stopping.load() || !PassReconcileGate(HashKind::Devices, organisation)) return;
    // Read before the cloud's list, as for hubs.
    json::DocumentCreator stored;
    LoadStoredHashes(HashKind::Devices, organisation, stored);
    // Taken before the cloud is asked. A post that becomes unsettled later may be absent from the
    // list fetched below, so it is not in this snapshot and stays unsettled until the next
    // reconcile.
    const std::vector<std::string> unsettled = m_deviceRetries->UnsettledOf(organisation);
    // Decides what a "not found" for the whole list means. With nothing stored it is an empty
    // list. With five entries stored, taking it as empty would remove all five, so it counts as a
    // failure.
    const bool anyStored = stored.GetDocument().IsObject() && stored.GetDocument().MemberCount() > 0;
    CloudStatusQuery::Result cloudDevices;
    std::string error;
    if (!CloudStatusQuery::GetCloudDeviceDefinitions(
            cloudDevices, error, pass,
            anyStored ? CloudStatusQuery::NotFoundList::Failure : CloudStatusQuery::NotFoundList::Empty)) {
        QDRM_LOG_ERROR("[%s] CheckServiceCloudStateDevices : Could not get device definitions", http::QuotedForLog(organisation).c_str());
        // Only the error is recorded. Stored entries and unsettled posts stay untouched, because
        // without the list nothing can be concluded about them.
        std::lock_guard lock(m_organizationMutex);
        m_organizationErrors[organisation] = error;
        return;
    }
    const USBTree* tree = USBTree::Instance();
    const std::map<std::string, std::shared_ptr<USBNode>> nodes =
        tree ? tree->GetNodeListBySerialNumber() : std::map<std::string, std::shared_ptr<USBNode>>{};
    // Compared with each record's service id, so that this installation corrects only its own
    // records and leaves those of other services alone.
    const std::string guid = InstallationGUID();
    StoredHashChanges changes;
    std::vector<GoneRecord> disconnects;
    // The cloud records the stored entries name, and the devices whose stored record stands.
    std::set<std::string> named;
    std::set<std::string> held;
    for (const auto& item : json::ConstValueReference(stored)) {
        if (!IsText(item.value["id"])) continue;
        const std::string serial = TextOf(item.key);
        const std::string id = TextOf(item.value["id"]);
        const auto cloud = cloudDevices.find(id);
        const auto present = nodes.find(serial);
        const bool here = present != nodes.end();
        // The stored id no longer exists in the cloud. Removing the entry makes the next post go
        // out as a new device instead of an update to a missing record.
        if (cloud == cloudDevices.end()) {
            QDRM_LOG_INFO("Device %s not found in cloud, removing", PrintableText(serial).c_str());
            changes.Remove(serial);
            if (!initial && here) repost[serial] = present->second;
            continue;
        }
        // `named` holds cloud ids and `held` serial numbers. The next loop needs both: the first
        // skips records already dealt with, the second reveals a further record of a device that
        // has one.
        named.insert(id);
        held.insert(serial);
        if (cloud->second.connectionStatus == "disconnected" && cloud->second.serviceId == guid && here) {
            QDRM_LOG_INFO("Device %s thought to be disconnected, when it is present, re-posting",
                          PrintableText(serial).c_str());
            // Without its hash the entry counts as changed, so the queued device is sent.
            changes.ForgetHash(serial);
            repost[serial] = present->second;
        } else if (cloud->second.connectionStatus == "connected" && cloud->second.serviceId == guid && !here) {
            QDRM_LOG_INFO("[%s] Device thought to be connected to us, when it is missing, marking as disconnected",
                          PrintableText(serial).c_str());
            // Only collected here; the marking is done after both loops. The first flag says the
            // device is gone, the second that a stored entry names this record.
            disconnects.push_back({id, serial, true, true, std::nullopt});
        }
    }
    // The records of this service that no stored entry names: a device here whose post
    // was answered too late, or whose stored entry was lost or names a record the cloud
    // no longer has, takes its record up rather than being posted again; any other such
    // record (of a device gone, or a second one of a device here) is marked disconnected,
    // never left "connected".
    for (const auto& [id, entry] : cloudDevices) {
        if (entry.serviceId != guid || entry.serialNumber.empty() || named.count(id)) continue;
        const auto present = nodes.find(entry.serialNumber);
        const bool here = present != nodes.end();
        if (here && !held.count(entry.serialNumber) && IsStorableNode(present->second)) {
            QDRM_LOG_INFO("[%s] Device %s is in the cloud as this service's under %s - taking it up",
                          http::QuotedForLog(organisation).c_str(), http::QuotedForLog(entry.serialNumber).c_str(), http::QuotedForLog(id).c_str());
            // Adopting ties the existing record to the device, so later changes update it. Adding
            // the serial number to `held` at once means that a second record of the same device,
            // met later in this loop, is not adopted as well.
            changes.Adopt(entry.serialNumber, id);
            held.insert(entry.serialNumber);
            if (!initial) repost[entry.serialNumber] = present->second;
        } else if (entry.connectionStatus == "connected" && (!here || held.count(entry.serialNumber))) {
            QDRM_LOG_INFO(
                "[%s] Device record %s of %s is connected to us in the cloud, when the device is missing or "
                "held by another record, marking as disconnected",
                http::QuotedForLog(organisation).c_str(), http::QuotedForLog(id).c_str(), http::QuotedForLog(entry.serialNumber).c_str());
            // Example: a present device is stored under record A and the cloud also lists B as
            // connected with the same serial number. B is marked disconnected with the first flag
            // false, which keeps the device's own posted status as it is.
            disconnects.push_back({id, entry.serialNumber, !here, false, std::nullopt});
        }
    }
    // The unsettled posts are settled: taken up above, or sent again as the stored
    // entries now say.
    for (const std::string& serial : unsettled) {
        // While the mark stands, PostPendingDevices skips the device, so it is removed before the
        // device is handed over in `repost`.
        m_deviceRetries->Forget(organisation, serial);
        if (const auto present = nodes.find(serial); present != nodes.end()) repost[serial] = present->second;
    }
    for (const GoneRecord& device : disconnects) MarkDisconnected(HashKind::Devices, pass, device, changes);
    // One save covers the removed, adopted and forgotten entries and whatever MarkDisconnected
    // added to `changes`.
    SaveStoredHashChanges(HashKind::Devices, organisation, changes);
}

// Marks one cloud record as disconnected and, if it belongs to a device that is gone, updates the
// last posted status to match. Returns false without touching that status when the patch fails.
bool CloudNotificationService::PatchDisconnectedDevice(const OrganisationPass& pass, const std::string& deviceId,
                                                       const std::string& serialNumber, bool ofGoneDevice) {
    const std::string& organisation = pass.Organisation();
    // Compares the serial number in the cloud's record with the expected one, so that an id which
    // now belongs to another device counts as a mismatch.
    const auto sameDevice = [&](json::ConstValueReference result) {
        if (result["identifiers"]["usbSerialNumber"] == serialNumber) return true;
        QDRM_LOG_WARN("[%s] PatchDisconnectedDevice : Mismatched id and serial number for %s", http::QuotedForLog(organisation).c_str(),
                      PrintableText(serialNumber).c_str());
        return false;
    };
    rapidjson::Document reply;
    if (!PatchDisconnected(pass,
                           {"PatchDisconnectedDevice", "device", "Device",
                            "Organization.Device.Read Organization.Device.Write", "connection",
                            "/api/hardware/v1/devices/" + EncodeCloudSegment(deviceId), sameDevice},
                           reply))
        return false;
    // A second record of a device here says nothing of the device's own status.
    if (!ofGoneDevice) return true;
    const json::ConstValueReference location = json::ConstValueReference(reply)["result"]["location"]["locationId"];
    // A missing or unsuitable location in the answer is recorded as 0.
    const std::int32_t locationId = location->IsUint() ? static_cast<std::int32_t>(location->GetUint()) : 0;
    RecordPostedStatus(organisation, serialNumber, [&](LastPostedStatus& entry) {
        // The device is gone, so the status entry lets go of its node and keeps only the serial
        // number and the values set below.
        entry.node.reset();
        entry.organization = organisation;
        entry.serialNumber = serialNumber;
        entry.locationId = locationId;
        entry.connectionStatus = "disconnected";
        entry.lastPosted = std::chrono::system_clock::now();
        ++entry.postCount;
    });
    return true;
}

}  // namespace qdrm::api
