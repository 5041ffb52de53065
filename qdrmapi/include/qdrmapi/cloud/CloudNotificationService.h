#pragma once
// Keeps the cloud inventory of every organisation of the organisation file current: the
// record of this computer, the hubs on it and the USB devices on their ports, and a
// ping that tells the cloud this installation is alive. Created by the service core
// after hub discovery; does nothing until the initial discovery is complete, then
// follows hub, USB and organisation events with named pool jobs and reconciles with the
// cloud every 300 s.
//
// Organisations whose requests fail for want of a token, or whose entry lacks a secret
// or a usable id, are blacklisted until an authorisation change or a successful ping. An
// organisation's pass ends at its first token request that got no answer (see
// OrganisationPass), which blacklists it too: the ping that gets through sends again what
// the pass left undone.
//
// A hub or device whose post the cloud refused goes again after a pause that doubles
// with each failure; one whose post may have reached the cloud unanswered is settled by
// the next reconcile from the cloud's list, never posted again blindly.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/cloud/CloudPostedStatus.h"
#include "qdrmapi/device/JobGuard.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmlib/CallbackActive.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/DocumentCreator.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http::cloud {
class AccessToken;
}

namespace qdrm::json {
class ValueReference;
}

namespace qdrm::lib {
class CallbackHandleImplBase;
class TimerHandleBase;
}  // namespace qdrm::lib

namespace qdrm::api {

namespace cloudsync {
class CloudHubWaits;
class CloudRetries;
class UnknownOrganisationEntries;
struct PostBatch;
struct OrganisationEntry;
}  // namespace cloudsync

class Device;
class OrganisationPass;
class USBNode;
class StoredHashChanges;

// The service's periods and limits; tests shorten them.
struct CloudServiceTiming {
    // From the end of one all-organisation reconcile to the next.
    std::chrono::nanoseconds m_checkStatePeriod = std::chrono::seconds(300);
    // The least time between two hub (or two device) reconciles of one organisation.
    std::chrono::nanoseconds m_reconcileInterval = std::chrono::seconds(60);
    // From the last device event of a burst to the pending-device pass.
    std::chrono::milliseconds m_pendingDeviceDelay{1000};
    // Retry of a device whose hub the cloud does not hold yet.
    std::chrono::milliseconds m_hubNotPostedDelay{2000};
    // From the last hub activation of a burst to the hub pass.
    std::chrono::nanoseconds m_hubActivationDelay = std::chrono::seconds(1);
    // How often the service looks whether hub discovery has completed its first round,
    // which it does not announce when it found no hub.
    std::chrono::nanoseconds m_initialDiscoveryPoll = std::chrono::seconds(1);
    // Shutdown waits this long for running handlers.
    std::int64_t m_shutdownWaitMs = 5000;
    // Hub or device requests of one organisation in flight at once.
    std::size_t m_parallelPosts = 6;
    // The pause before a hub or device whose post failed goes again, doubled with each
    // failure in a row up to the longest.
    std::chrono::milliseconds m_retryPause{5000};
    std::chrono::milliseconds m_longestRetryPause{300000};
    // How long one cloud request may take to connect, and then to be written and answered.
    std::chrono::milliseconds m_requestDeadline{10000};

    // The defaults, with what the environment sets for tests and trials:
    // QUENDARIUM_CLOUD_RECONCILE_MS (the reconcile period; the least interval between two
    // reconciles of one organisation becomes a fifth of it), QUENDARIUM_CLOUD_RETRY_MS (the
    // first pause of a failed post) and QUENDARIUM_CLOUD_DEADLINE_MS (the request deadline),
    // each a number of milliseconds from 1 to 3600000.
    static CloudServiceTiming FromEnvironment();
};

// What became of one hub or device post.
enum class CloudPostOutcome {
    Posted,     // the cloud took it and named its id
    Failed,     // refused by the cloud, or failed before it went out: it may go again
    NotFound,   // the cloud does not know the hub it names: a reconcile comes first
    Unsettled,  // it may have reached the cloud unanswered: the next reconcile settles it
    NotSent,    // nothing went out (the hub is gone, or the service stops)
};

class CloudNotificationService : public lib::Singleton<CloudNotificationService> {
public:
    using CloudSentItemsPerOrg = CloudSentItems;
    using LastPostedStatus = CloudPostedStatus;

    using HubMap = std::map<common::ConnectionDescriptor, Device*>;
    // Hubs to send: true to create (POST), false for a changed known hub (PATCH).
    using HubSelection = std::map<common::ConnectionDescriptor, bool>;
    // Devices by USB serial number.
    using NodeMap = std::map<std::string, std::shared_ptr<USBNode>>;

    // Subscribes to the initial-discovery completion of hub discovery (when there is
    // one) and becomes the receiver of device and hub change checks.
    explicit CloudNotificationService(CloudServiceTiming timing = {});
    ~CloudNotificationService() override;

    // Stops the service: no new work starts, subscriptions end, and running handlers get
    // up to the shutdown wait to finish. True when none runs any more; the object must
    // then be kept while false, as handlers still use it.
    bool Shutdown();

    // --- Life cycle and schedule ---

    void OnInitialDiscoveryComplete();
    // The reconcile pass: hubs, devices, ping. An empty id means every organisation, each
    // on its own (sixteen at most at once), and re-arms the periodic pass.
    void CheckServiceCloudState(std::string_view organisation, bool initial);
    // The reconcile of the pass's organisation: hubs, devices, ping, each step unless the
    // pass has ended.
    void CheckOrganisationCloudState(const OrganisationPass& pass, bool initial);
    // Adds the next periodic reconcile pass, unless the service stops.
    void ArmCheckState();
    // The organisation loops of the reconciles: every entry of the organisation file that
    // cannot be worked with is blacklisted, and the pass's organisation is reconciled.
    void CheckServiceCloudStateHubs(const OrganisationPass& pass, bool initial);
    void CheckServiceCloudStateDevices(const OrganisationPass& pass, bool initial);
    // The hub pass of every organisation that is not blacklisted, each on its own; never
    // two at once.
    void HandleDiscoverChangedNotification();
    // The hub pass of one organisation, its entry read from the organisation file.
    void HandleDiscoverChangedNotificationForOrg(std::string_view organisation);
    void HandleDiscoverChangedNotificationForOrg(const std::string& organisation, json::ConstValueReference entry);

    // --- Blacklist and organisation errors ---

    void BlackListOrganization(const std::string& organisation, const std::string& reason);
    // True when the organisation was blacklisted.
    bool UnBlackListOrganization(const std::string& organisation);
    bool IsOrganizationBlackListed(const std::string& organisation) const;
    // Logs the printf-formatted message and keeps it as the organisation's last error.
    void LogOrganizationError(const std::string& organisation, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // --- Copies for the status console ---

    std::map<std::string, NodeMap> GetPendingUSBDevices() const;
    std::map<std::string, LastPostedStatus> GetLastPostedStatuses() const;
    std::map<std::string, CloudSentItemsPerOrg> GetOrganizationDataSent() const;
    // Blacklist reasons and last errors by organisation.
    std::map<std::string, std::string> GetOrganizationErrors() const;
    // Handlers running now.
    std::int32_t ActiveHandlers() const { return m_callbackActive.Active(); }

    // --- Computer record and ping of the pass's organisation ---

    void PostComputerInformation(const OrganisationPass& pass);
    void PingCloudWithUpdateTime(const OrganisationPass& pass);

    // --- Hubs ---

    // The hub's cloud record.
    void CreateJsonForHub(json::DocumentCreator& record, Device& hub) const;
    // Loads the hub-product definitions once; true when they are loaded.
    bool UpdateHubDefinitions(const OrganisationPass& pass);
    // A copy of the definitions, by product name.
    void GetHubDefinitions(json::DocumentCreator& out) const;
    // The REST hub entry's product id: writes entry.product.id as the "id" of the model's
    // definition (null when that is no object or has none); nothing without a definition.
    void WriteHubProductId(json::ValueReference entry, const std::string& model) const;
    static void DetermineHubsToUpdate(const HubMap& hubs, const std::string& organisation,
                                      json::ConstValueReference stored, HubSelection& selection);
    // Sends the selected hubs, six at a time, and saves what was posted in the stored
    // hashes; true when at least one was posted.
    bool UpdateAllOrganizationHubs(const OrganisationPass& pass, const HubSelection& selection, const HubMap& hubs,
                                   std::shared_ptr<const json::DocumentCreator> stored);
    CloudPostOutcome UpdateOrganizationHub(const std::string& organisation, const http::cloud::AccessToken& token,
                                           const HubMap& hubs, const common::ConnectionDescriptor& descriptor,
                                           const bool& isNew, json::ConstValueReference stored,
                                           StoredHashChanges& changes);
    // The hub reconcile of one organisation; appends it to `repost` when stored entries
    // were dropped (unless `initial`).
    void CheckServiceCloudStateHubs(const OrganisationPass& pass, std::vector<std::string>& repost, bool initial);
    // Marks the hub's record disconnected in the cloud, which holds it under `cloudId`;
    // true when the cloud took it. `ofGoneHub` when the hub has gone (its posted status
    // then says so), false for a second record of a hub that is here.
    bool PatchDisconnectedHub(const OrganisationPass& pass, const std::string& cloudId, const std::string& serialNumber,
                              bool ofGoneHub);
    // A hub pass a second after the last of a burst of calls; nothing before the service
    // has started, whose first pass covers every hub.
    void CheckHubsForUpdateAfterActivation();

    // --- Devices ---

    static void CreateJsonForDevice(json::DocumentCreator& record, const std::shared_ptr<USBNode>& node);
    // A USB device on one of the maker's hubs that the inventory keeps.
    bool IsStorableNode(const std::shared_ptr<USBNode>& node) const;
    void HandleUSBDeviceAddedNotification(std::shared_ptr<USBNode> node);
    void HandleUSBDeviceRemovedNotification(std::shared_ptr<USBNode> node);
    // Queues the device where its stored hash differs from its current one.
    void CheckDeviceHashForUpdate(const std::shared_ptr<USBNode>& node);
    void CheckDeviceHashForUpdate(const std::string& serialNumber);
    void PostAllDevicesToOrganization(std::string_view organisation);
    // Every device of the tree on a hub's port, queued for every working organisation
    // (one stored unchanged sends nothing): a device that joined the tree before the
    // service listened to the tree, and learnt its port as it was announced, was told
    // to nobody.
    void QueuePresentDevices();
    // The organisations of the file that can be worked with, in its order; the others
    // are blacklisted with their reason.
    std::vector<cloudsync::OrganisationEntry> ConfiguredOrganisations(const rapidjson::Document& file);
    void PostAllDevicesToOrganization(const std::string& organisation, json::ConstValueReference entry);
    void EraseAllPendingDevicesForOrg(const std::string& organisation);
    void InsertPendingDevice(const std::shared_ptr<USBNode>& node, const std::string& organisation);
    // Arms the pending-device pass, or moves an armed one to `delay` from now.
    void SetDeviceTimer(std::chrono::milliseconds delay);
    void HandlePendingUSBDevices();
    CloudPostOutcome UpdateOrganizationDevice(std::string& deviceId, const std::string& hubId,
                                              const std::string& organisation, const http::cloud::AccessToken& token,
                                              const std::shared_ptr<USBNode>& node, const bool& isNew);
    void CheckServiceCloudStateDevices(const OrganisationPass& pass, NodeMap& repost, bool initial);
    // Marks the device's record disconnected in the cloud; true when the cloud took it.
    // `ofGoneDevice` as for hubs.
    bool PatchDisconnectedDevice(const OrganisationPass& pass, const std::string& deviceId,
                                 const std::string& serialNumber, bool ofGoneDevice);

    const CloudServiceTiming m_timing;

private:
    class Receiver;
    enum class HashKind { Hubs, Devices };

    // `work` as a pool job that counts as a running handler and does nothing once the
    // service stops or is gone.
    std::function<void()> Handler(std::function<void()> work);
    // Runs `steps` as one pass of the organisation. When a token request of it got no
    // answer, the organisation is blacklisted with that failure and its pending devices
    // dropped, as when a post finds no token: the ping that gets through lifts that and
    // sends again what the pass left undone.
    void RunPass(const std::string& organisation, const std::function<void(const OrganisationPass&)>& steps);
    // Runs `read`, which may use hub objects, unless the service stops; false then.
    bool WithHubs(const std::function<void()>& read);
    // The hubs of hub discovery, removed ones included.
    static HubMap DiscoveredHubs();
    // The per-organisation lock of the hubs or devices file.
    std::mutex& HashesLock(HashKind kind, const std::string& organisation);
    // Reads the organisation's stored hashes under their lock; an unreadable file gives
    // an empty object.
    void LoadStoredHashes(HashKind kind, const std::string& organisation, json::DocumentCreator& document);
    // Applies the changes to the file as it is now, under its lock: concurrent passes of
    // one organisation never undo each other's entries.
    void SaveStoredHashChanges(HashKind kind, const std::string& organisation, const StoredHashChanges& changes);
    // True, with the clock set, when the organisation's last reconcile of that kind began
    // at least the reconcile interval ago.
    bool PassReconcileGate(HashKind kind, const std::string& organisation);
    // A cloud entry to be marked disconnected, and the words of its log lines.
    struct DisconnectTarget {
        const char* operation;     // "PatchDisconnectedHub"
        const char* kind;          // "hub"
        const char* kindTitle;     // "Hub"
        const char* scope;         // of the token
        const char* statusMember;  // the member whose "status" becomes "disconnected"
        std::string path;
        // May refuse the entry read (logging why); every entry of this service when empty.
        std::function<bool(json::ConstValueReference result)> accept;
    };
    // Reads the entry and, when it is this service's, writes it back with "updated"."time"
    // now and the status "disconnected"; true when the cloud took it. `reply` holds what
    // was read.
    bool PatchDisconnected(const OrganisationPass& pass, const DisconnectTarget& target, rapidjson::Document& reply);
    // A record of this service that is to say "disconnected".
    struct GoneRecord {
        std::string id;  // the cloud's
        std::string serialNumber;
        // The item has gone from here; else the record is a second one of an item that is
        // here, which says nothing of the item.
        bool ofGoneItem = true;
        // The item's stored entry names the record.
        bool named = false;
        // The item's hash as gone, when the item is at hand to be hashed.
        std::optional<std::uint64_t> hash;
    };
    // Marks the record disconnected in the cloud (hub or device alike) and, once the cloud
    // took it, stores what was done: the gone item's entry names the record, with its hash
    // as gone or without a hash (which counts as a change), so that nothing posts the item
    // anew while it is away and its return updates that record. True when the cloud took it.
    bool MarkDisconnected(HashKind kind, const OrganisationPass& pass, const GoneRecord& record,
                          StoredHashChanges& changes);
    // A post's outcome joins its pass: its own changes, saved by the post itself when it
    // ends after the pass has saved (the pass gave up waiting), and whether a reconcile
    // must follow.
    void JoinBatch(HashKind kind, cloudsync::PostBatch& batch, CloudPostOutcome outcome, const StoredHashChanges& own);
    // The end of a pass: its changes saved, then the reconcile a post asked for.
    void EndBatch(HashKind kind, cloudsync::PostBatch& batch);
    void PostHubsOfOrganisation(const OrganisationPass& pass);
    // The pending-device pass of one organisation, for the devices taken from its queue;
    // the soonest a device put back is to be looked at again, zero when none was.
    std::chrono::milliseconds PostPendingDevices(const OrganisationPass& pass, const NodeMap& devices);
    // Runs `pass` for the organisation unless its hub pass runs already; that one then runs
    // once more when done. One hub pass per organisation at a time.
    void RunHubPass(const std::string& organisation, const std::function<void()>& pass);
    // Takes note of what became of a hub or device post: the pause of a failure (the
    // failure logged and kept as the organisation's error), or the wait for a reconcile.
    // Returns the pause, zero when there is none.
    std::chrono::milliseconds NoteOutcome(HashKind kind, const std::string& organisation, const std::string& serialNumber,
                                          CloudPostOutcome outcome, const std::string& reason);
    // A hub pass `pause` from now, unless one comes sooner.
    void ScheduleHubRetry(std::chrono::milliseconds pause);
    // The pending-device pass at most `delay` from now.
    void DevicePassWithin(std::chrono::milliseconds delay);
    void RecordPostedStatus(const std::string& organisation, const std::string& serialNumber,
                            const std::function<void(LastPostedStatus&)>& change);
    void CountDataSent(const std::string& organisation, const std::function<void(CloudSentItemsPerOrg&)>& change);
    void OnAuthorizationChanged(const std::string& organisation, bool added);
    // The ids of the configured organisations that are not blacklisted; `anyEntry` tells
    // whether the organisation file has any member at all.
    std::vector<std::string> WorkingOrganisations(bool& anyEntry) const;
    // Queues a device that came or went for every working organisation.
    void QueueAttachedOrDetached(const std::shared_ptr<USBNode>& node, bool attached);

    // Readers of hub objects hold this shared, with m_stopping clear; Shutdown takes it
    // whole, so that no hub is read once it has returned.
    std::shared_mutex m_hubAccess;

    std::shared_ptr<lib::CallbackHandleImplBase> m_discoverChangedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_nodeAddedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_nodeRemovedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_batteryChangedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_authorizationChangedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_initialDiscoveryHandle;
    std::mutex m_subscriptionMutex;

    std::map<std::string, std::unique_ptr<std::mutex>> m_hubHashesLocks;
    std::map<std::string, std::unique_ptr<std::mutex>> m_deviceHashesLocks;
    std::mutex m_hashesLocksMutex;

    std::map<std::string, NodeMap> m_pendingDevices;
    mutable std::mutex m_pendingDevicesMutex;

    std::shared_ptr<lib::TimerHandleBase> m_deviceTimer;
    std::chrono::steady_clock::time_point m_deviceTimerDue{};
    std::shared_ptr<lib::TimerHandleBase> m_checkStateTimer;
    std::shared_ptr<lib::TimerHandleBase> m_hubActivationTimer;
    std::shared_ptr<lib::TimerHandleBase> m_hubRetryTimer;
    std::chrono::steady_clock::time_point m_hubRetryDue{};
    std::shared_ptr<lib::TimerHandleBase> m_startTimer;
    std::mutex m_timerMutex;

    // Organisations whose hub pass runs, and whether it is to run once more.
    std::map<std::string, bool> m_hubPasses;
    std::mutex m_hubPassesMutex;

    std::unique_ptr<cloudsync::CloudRetries> m_hubRetries;
    std::unique_ptr<cloudsync::CloudRetries> m_deviceRetries;
    std::unique_ptr<cloudsync::CloudHubWaits> m_hubWaits;
    // Members of the organisation file of no known form, told once an episode.
    std::unique_ptr<cloudsync::UnknownOrganisationEntries> m_unknownEntries;

    std::map<std::string, bool> m_blacklisted;
    std::map<std::string, std::string> m_organizationErrors;
    mutable std::mutex m_organizationMutex;

    std::map<std::string, std::chrono::steady_clock::time_point> m_lastHubCheck;
    std::map<std::string, std::chrono::steady_clock::time_point> m_lastDeviceCheck;
    std::mutex m_lastCheckMutex;

    std::map<std::string, CloudSentItemsPerOrg> m_organizationDataSent;
    mutable std::mutex m_organizationDataSentMutex;

    std::map<std::string, LastPostedStatus> m_lastPostedStatuses;
    mutable std::mutex m_lastPostedStatusesMutex;

    json::DocumentCreator m_hubDefinitions;
    mutable std::mutex m_hubDefinitionsMutex;

    lib::CallbackActive m_callbackActive{"CloudNotificationService"};
    std::atomic<bool> m_hubDefinitionsLoaded{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_discoverChangedBusy{false};
    std::atomic<bool> m_started{false};

    std::shared_ptr<Receiver> m_receiver;
    // Closed first by the destructor: no job of the service runs after it.
    JobGuard m_jobs;
};

}  // namespace qdrm::api
