// The cloud service's life cycle, events, schedule (with its periods as the environment
// sets them), organisation loops and blacklist.
#include "qdrmapi/cloud/CloudNotificationService.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "CloudHubWaits.h"
#include "CloudOrganisations.h"
#include "CloudPostBatch.h"
#include "CloudRequests.h"
#include "CloudRetries.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/cloud/OrganisationPass.h"
#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/cloud/AccessToken.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/FormatText.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::api {

using namespace cloudsync;

namespace {

// The environment variable's milliseconds, when it holds a whole number from 1 to an hour.
std::optional<std::chrono::milliseconds> EnvironmentMilliseconds(const char* name) {
    const char* text = std::getenv(name);
    // strtoul would also take leading blanks and a sign, and would turn "-5" into a huge number,
    // so the first character has to be a digit.
    if (!text || *text < '0' || *text > '9') return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // "250ms" is refused because parsing stops at the "m". 3600000 is accepted and 3600001 is not;
    // a number too big for the type comes back as the largest value and fails the same limit.
    if (*end != '\0' || value == 0 || value > 3600000) return std::nullopt;
    return std::chrono::milliseconds(value);
}

}  // namespace

// A variable that is unset or refused leaves the member at its default.
CloudServiceTiming CloudServiceTiming::FromEnvironment() {
    CloudServiceTiming timing;
    if (const auto period = EnvironmentMilliseconds("QUENDARIUM_CLOUD_RECONCILE_MS")) {
        timing.m_checkStatePeriod = *period;
        // The reconcile interval follows the period at a fifth of it: 10000 gives a check every 10
        // seconds and an interval of 2 seconds, so a scheduled check is not held off by the one
        // before it.
        timing.m_reconcileInterval = *period / 5;
    }
    if (const auto pause = EnvironmentMilliseconds("QUENDARIUM_CLOUD_RETRY_MS")) timing.m_retryPause = *pause;
    if (const auto deadline = EnvironmentMilliseconds("QUENDARIUM_CLOUD_DEADLINE_MS"))
        timing.m_requestDeadline = *deadline;
    return timing;
}

// What the USB tree and the hubs tell the service, passed on only while it lives.
class CloudNotificationService::Receiver : public ICloudDeviceUpdates {
public:
    explicit Receiver(CloudNotificationService& service) : m_service(service) {}

    void CheckDeviceHashForUpdate(const std::shared_ptr<USBNode>& node) const override {
        // The wrapped call is made at once on the caller's thread, not queued; the guard is there
        // because the receiver is shared and may outlive the service it refers to.
        m_guard.Wrap([&] { m_service.CheckDeviceHashForUpdate(node); })();
    }
    void CheckHubsForUpdateAfterActivation() const override {
        m_guard.Wrap([&] { m_service.CheckHubsForUpdateAfterActivation(); })();
    }
    // Waits for a call in progress; later calls do nothing.
    void Close() { m_guard.Close(); }

private:
    CloudNotificationService& m_service;
    JobGuard m_guard;
};

// Installs the receiver and arranges for OnInitialDiscoveryComplete to be called, by announcement
// or by poll. The real work, from the subscriptions to the first passes, starts there.
CloudNotificationService::CloudNotificationService(CloudServiceTiming timing)
    : m_timing(timing),
      m_hubRetries(std::make_unique<CloudRetries>(timing.m_retryPause, timing.m_longestRetryPause)),
      m_deviceRetries(std::make_unique<CloudRetries>(timing.m_retryPause, timing.m_longestRetryPause)),
      m_hubWaits(std::make_unique<CloudHubWaits>()),
      m_unknownEntries(std::make_unique<UnknownOrganisationEntries>()),
      m_receiver(std::make_shared<Receiver>(*this)) {
    // A static setting: the deadline applies to access tokens in general, not to this service's
    // alone.
    http::cloud::AccessToken::SetRequestDeadline(m_timing.m_requestDeadline);
    ICloudDeviceUpdates::SetCurrent(m_receiver);
    auto* discovery = CoreDiscovery::Instance();
    // Without a discovery there is nothing to wait for, and neither the subscription nor the start
    // timer is made.
    if (!discovery) return;
    {
        std::lock_guard lock(m_subscriptionMutex);
        m_initialDiscoveryHandle = discovery->m_onInitialDiscoveryComplete.Register([this] {
            // The announcement only queues the start, so the first passes, which wait on the
            // network, do not run inside discovery's callback.
            lib::TaskManager::Add(Handler([this] { OnInitialDiscoveryComplete(); }), "Cloud INITIAL_DISCOVERY_COMPLETE");
        });
    }
    // Discovery announces nothing when its first round found no hub, nor to a subscriber
    // that came after the announcement; the service then starts on the round's end alone.
    std::lock_guard lock(m_timerMutex);
    // Repeats until OnInitialDiscoveryComplete drops it. The announcement may win the race, in
    // which case m_started turns the poll's call away.
    m_startTimer = lib::TimerManager::AddRepeating(
        m_timing.m_initialDiscoveryPoll,
        Handler([this] {
            const auto* current = CoreDiscovery::Instance();
            if (current && current->IsInitialDiscoveryComplete()) OnInitialDiscoveryComplete();
        }),
        "Cloud WaitForInitialDiscovery");
}

// Shutdown waits only for a limited time, so a job may still be running after it. The receiver and
// the jobs are therefore closed before the timers go, so that no job sets a timer after the resets
// below.
CloudNotificationService::~CloudNotificationService() {
    Shutdown();
    m_receiver->Close();
    m_jobs.Close();
    std::lock_guard lock(m_timerMutex);
    m_deviceTimer.reset();
    m_hubActivationTimer.reset();
    m_hubRetryTimer.reset();
}

// Wraps work for the task and timer managers, so that it is counted while it runs and skipped once
// the service is stopping.
std::function<void()> CloudNotificationService::Handler(std::function<void()> work) {
    return m_jobs.Wrap([this, work = std::move(work)] {
        // Counted before m_stopping is read. The other way round, Shutdown could set the flag and
        // find no active callback while this one was just past its check.
        lib::CallbackActiveScope active(m_callbackActive);
        if (m_stopping.load()) return;
        work();
    });
}

// Runs the steps with one OrganisationPass, so they share what it learned about the organisation.
// Steps ask pass.Ended() between requests; when the pass reports itself unanswered, the
// organisation is blacklisted once, here, and its pending devices are dropped.
void CloudNotificationService::RunPass(const std::string& organisation,
                                       const std::function<void(const OrganisationPass&)>& steps) {
    const OrganisationPass pass(organisation);
    steps(pass);
    const auto unanswered = pass.Unanswered();
    if (!unanswered) return;
    BlackListOrganization(organisation, unanswered->m_error);
    EraseAllPendingDevicesForOrg(organisation);
}

// Runs read under the shared side of m_hubAccess and tells whether it ran. Shutdown sets
// m_stopping before it takes the exclusive side, so a reader either holds the lock and is waited
// for, or sees the flag and leaves the hubs alone. For that the flag has to be read under the
// lock.
bool CloudNotificationService::WithHubs(const std::function<void()>& read) {
    std::shared_lock lock(m_hubAccess);
    if (m_stopping.load()) return false;
    read();
    return true;
}

// Stops new work first, through the flag, the receiver, the timers and the subscriptions, and then
// waits for what is running. Returns false when the callbacks did not finish within the configured
// wait.
bool CloudNotificationService::Shutdown() {
    m_stopping.store(true);
    // Another service may have installed its own receiver since; only this one's is withdrawn.
    if (ICloudDeviceUpdates::Current() == m_receiver) ICloudDeviceUpdates::SetCurrent(nullptr);
    {
        std::lock_guard lock(m_timerMutex);
        m_checkStateTimer.reset();
        m_startTimer.reset();
        m_hubRetryTimer.reset();
    }
    {
        std::lock_guard lock(m_subscriptionMutex);
        m_discoverChangedHandle.reset();
        m_nodeAddedHandle.reset();
        m_nodeRemovedHandle.reset();
        m_batteryChangedHandle.reset();
        m_authorizationChangedHandle.reset();
        m_initialDiscoveryHandle.reset();
    }
    const bool idle = m_callbackActive.Wait(m_timing.m_shutdownWaitMs);
    if (!idle) QDRM_LOG_WARN("Failed to shutdown Cloud service in good time");
    // Waits for readers of hub objects (never across a request); none starts afterwards.
    std::unique_lock access(m_hubAccess);
    return idle;
}

// Starts the service once: subscribes to changes, runs each organisation's first passes, then arms
// the schedule and queues the devices already present.
void CloudNotificationService::OnInitialDiscoveryComplete() {
    // The announcement and the poll can both arrive here; the exchange lets only the first go on.
    if (m_started.exchange(true)) return;
    {
        std::lock_guard lock(m_timerMutex);
        m_startTimer.reset();
    }
    QDRM_LOG_DEBUG(kCloudSection, "OnInitialDiscoveryComplete");
    if (m_stopping.load()) return;
    // The subscriptions are made without the service's lock: a set calls its subscribers
    // under its own lock, and a subscriber that reached for the service's lock there would
    // take the two in the other order. Each change is handed to a job of its own.
    std::shared_ptr<lib::CallbackHandleImplBase> discoverChanged, nodeAdded, nodeRemoved, batteryChanged;
    if (auto* discovery = CoreDiscovery::Instance())
        discoverChanged = discovery->m_onDiscoverChanged.Register([this] {
            lib::TaskManager::Add(Handler([this] { HandleDiscoverChangedNotification(); }), "Cloud DISCOVER_CHANGED");
        });
    if (auto* tree = USBTree::Instance()) {
        // The job captures the node's shared pointer by value, so the node lives until the job has
        // run even if the tree drops it meanwhile.
        nodeAdded = tree->m_callbacks.added.Register([this](std::shared_ptr<USBNode> node) {
            lib::TaskManager::Add(Handler([this, node] { HandleUSBDeviceAddedNotification(node); }),
                                  "Cloud USBTREE_DEVICE_ATTACHED: %s %s (%s)", node->m_manufacturer.c_str(),
                                  node->m_description.c_str(), node->m_serialNumber.c_str());
        });
        nodeRemoved = tree->m_callbacks.removed.Register([this](std::shared_ptr<USBNode> node) {
            lib::TaskManager::Add(Handler([this, node] { HandleUSBDeviceRemovedNotification(node); }),
                                  "Cloud USBTREE_DEVICE_DETACHED: %s %s (%s)", node->m_manufacturer.c_str(),
                                  node->m_description.c_str(), node->m_serialNumber.c_str());
        });
    }
    if (auto* battery = BatteryMonitor::Instance())
        batteryChanged = battery->m_publishedDataChanged->Register([this](const std::string& serialNumber) {
            lib::TaskManager::Add(Handler([this, serialNumber] { CheckDeviceHashForUpdate(serialNumber); }),
                                  "Cloud BATTERY_CHANGED: %s", serialNumber.c_str());
        });
    // Called directly, without a job around it, because OnAuthorizationChanged queues the slow
    // part itself and a removal should take effect at once.
    auto authorizationChanged = http::JsonConnectionCertificate::m_onAuthorizationChanged.Register(
        [this](const std::string& organisation, bool added) { OnAuthorizationChanged(organisation, added); });
    {
        std::lock_guard lock(m_subscriptionMutex);
        // Shutdown came meanwhile: the handles go when this scope ends, without the lock.
        if (m_stopping.load()) return;
        // Shutdown drops the handles under this same lock after setting m_stopping. Either it
        // comes later and finds them here, or the check above has seen the flag.
        m_discoverChangedHandle = std::move(discoverChanged);
        m_nodeAddedHandle = std::move(nodeAdded);
        m_nodeRemovedHandle = std::move(nodeRemoved);
        m_batteryChangedHandle = std::move(batteryChanged);
        m_authorizationChangedHandle = std::move(authorizationChanged);
    }
    {
        std::lock_guard lock(m_timerMutex);
        m_checkStateTimer.reset();
    }
    QDRM_LOG_DEBUG(kCloudSection, "CheckServiceCloudState - %s%s%s", "START", "", "");
    // Each organisation's first passes, in their order (the computer's record, the
    // reconcile, the hubs), on a lane of their own: one that waits for its identity
    // provider or its cloud holds up no other, and one whose provider does not answer
    // leaves the lane after that one wait.
    const rapidjson::Document file = LoadOrganisations();
    // The lanes read the entries' values while file is still in scope; keep it alive until the
    // loop below has returned.
    const std::vector<OrganisationEntry> entries = ConfiguredOrganisations(file);
    ForEachOrganisationAtOnce(entries.size(), [&](std::size_t i) {
        const OrganisationEntry& entry = entries[i];
        RunPass(entry.id, [&](const OrganisationPass& pass) {
            PostComputerInformation(pass);
            // With initial set, the reconcile sends nothing again by itself: the hubs follow just
            // below, and the devices through QueuePresentDevices.
            if (!pass.Ended()) CheckOrganisationCloudState(pass, true);
        });
        // RunPass may just have blacklisted the organisation for want of an answer, and its hubs
        // would then only meet the same wait.
        if (!m_stopping.load() && !IsOrganizationBlackListed(entry.key))
            HandleDiscoverChangedNotificationForOrg(entry.key, *entry.value);
    });
    QDRM_LOG_DEBUG(kCloudSection, "CheckServiceCloudState - %s%s%s", "FINISH", "", "");
    // Armed only after every lane is done, so the first scheduled check does not overlap the first
    // passes.
    ArmCheckState();
    QueuePresentDevices();
}

// Keeps the usable entries, moved out of the list, and blacklists the others with the reason their
// state gives.
std::vector<OrganisationEntry> CloudNotificationService::ConfiguredOrganisations(const rapidjson::Document& file) {
    std::vector<OrganisationEntry> configured;
    for (OrganisationEntry& entry : ListOrganisations(file, *m_unknownEntries)) {
        if (entry.state == OrganisationEntry::State::Configured)
            configured.push_back(std::move(entry));
        else
            BlackListOrganization(entry.key, UnusableReason(entry.state));
    }
    return configured;
}

// The timer fires once, and CheckServiceCloudState arms it again at its end. The period therefore
// runs from the end of one check to the start of the next, and a slow check is not overtaken by
// another scheduled one.
void CloudNotificationService::ArmCheckState() {
    std::lock_guard lock(m_timerMutex);
    // Read under the timer lock that Shutdown also takes after setting the flag, so no timer is
    // armed behind its back.
    if (m_stopping.load()) return;
    m_checkStateTimer = lib::TimerManager::Add(
        m_timing.m_checkStatePeriod, Handler([this] { CheckServiceCloudState({}, false); }), "CheckServiceCloudState");
}

// A removal is a blacklist entry made on the spot. An addition means requests, so it is queued as
// a job.
void CloudNotificationService::OnAuthorizationChanged(const std::string& organisation, bool added) {
    if (!added) {
        BlackListOrganization(organisation, "Organization removed");
        return;
    }
    lib::TaskManager::Add(Handler([this, organisation] {
                              // Comes before the pass: if the provider still does not answer,
                              // RunPass blacklists the organisation anew, and lifting the entry
                              // afterwards would erase that.
                              UnBlackListOrganization(organisation);
                              RunPass(organisation, [&](const OrganisationPass& pass) {
                                  PostComputerInformation(pass);
                                  if (pass.Ended()) return;
                                  // Hubs go before devices, because a device can be posted only
                                  // under a hub that the cloud already has.
                                  HandleDiscoverChangedNotificationForOrg(std::string_view(organisation));
                                  PostAllDevicesToOrganization(std::string_view(organisation));
                                  PingCloudWithUpdateTime(pass);
                              });
                          }),
                          "Cloud ORG_AUTH_ADDED: %s", organisation.c_str());
}

// An empty name checks all configured organisations and keeps the schedule going. A name checks
// that one alone, as JoinBatch and EndBatch ask for, and leaves the timer as it is.
void CloudNotificationService::CheckServiceCloudState(std::string_view organisation, bool initial) {
    if (organisation.empty()) {
        std::lock_guard lock(m_timerMutex);
        m_checkStateTimer.reset();
    }
    // Once the service is stopping, the full check ends here and does not arm the timer again.
    if (m_stopping.load()) return;
    const std::string id(organisation);
    const char* forText = id.empty() ? "" : " for ";
    QDRM_LOG_DEBUG(kCloudSection, "CheckServiceCloudState - %s%s%s", "START", forText, http::QuotedForLog(id).c_str());
    if (organisation.empty()) {
        // Each organisation on its own: one that waits for its identity provider or its
        // cloud holds up no other.
        const rapidjson::Document file = LoadOrganisations();
        const std::vector<OrganisationEntry> entries = ConfiguredOrganisations(file);
        ForEachOrganisationAtOnce(entries.size(), [&](std::size_t i) {
            RunPass(entries[i].id, [&](const OrganisationPass& pass) { CheckOrganisationCloudState(pass, initial); });
        });
    } else {
        RunPass(id, [&](const OrganisationPass& pass) { CheckOrganisationCloudState(pass, initial); });
    }
    QDRM_LOG_DEBUG(kCloudSection, "CheckServiceCloudState - %s%s%s", "FINISH", forText, http::QuotedForLog(id).c_str());
    if (organisation.empty()) ArmCheckState();
}

// Hubs come before devices, which hang under them, and the ping comes last. Each later step is
// skipped once the pass has ended, so a pass that ended early sends no ping.
void CloudNotificationService::CheckOrganisationCloudState(const OrganisationPass& pass, bool initial) {
    CheckServiceCloudStateHubs(pass, initial);
    if (!pass.Ended()) CheckServiceCloudStateDevices(pass, initial);
    if (!pass.Ended()) PingCloudWithUpdateTime(pass);
}

void CloudNotificationService::CheckServiceCloudStateHubs(const OrganisationPass& pass, bool initial) {
    if (m_stopping.load()) return;
    // The file is read again for each step, so an organisation taken out since the pass began has
    // no entry and is not checked.
    const rapidjson::Document file = LoadOrganisations();
    std::vector<std::string> repost;
    for (const OrganisationEntry& entry : ListOrganisations(file, *m_unknownEntries)) {
        if (entry.state != OrganisationEntry::State::Configured) {
            BlackListOrganization(entry.key, UnusableReason(entry.state));
            continue;
        }
        // Only the pass's own organisation is compared with the cloud. The overload collects in
        // repost the organisations whose hubs have to be sent again.
        if (pass.Organisation() == entry.id) CheckServiceCloudStateHubs(pass, repost, initial);
    }
    // On the first check the list is dropped, because OnInitialDiscoveryComplete posts the hubs
    // itself right after the pass.
    if (initial) return;
    for (const std::string& id : repost) HandleDiscoverChangedNotificationForOrg(std::string_view(id));
}

void CloudNotificationService::CheckServiceCloudStateDevices(const OrganisationPass& pass, bool initial) {
    if (m_stopping.load()) return;
    const rapidjson::Document file = LoadOrganisations();
    std::map<std::string, NodeMap> repost;
    for (const OrganisationEntry& entry : ListOrganisations(file, *m_unknownEntries)) {
        if (entry.state != OrganisationEntry::State::Configured) {
            BlackListOrganization(entry.key, UnusableReason(entry.state));
            continue;
        }
        if (pass.Organisation() == entry.id) CheckServiceCloudStateDevices(pass, repost[entry.id], initial);
    }
    // The first check queues nothing, since QueuePresentDevices follows once all organisations are
    // through.
    if (initial) return;
    bool queued = false;
    for (const auto& [id, devices] : repost)
        for (const auto& [serial, node] : devices) {
            // Devices to be sent again are not posted here: they join the pending ones, and the
            // timer is set once after the last of them, so that they go out together.
            InsertPendingDevice(node, id);
            queued = true;
        }
    if (queued) SetDeviceTimer(m_timing.m_pendingDeviceDelay);
}

void CloudNotificationService::HandleDiscoverChangedNotification() {
    if (m_stopping.load()) return;
    lib::CallbackActiveScope active(m_callbackActive);
    QDRM_LOG_DEBUG(kCloudSection, "HandleDiscoverChangedNotification");
    {
        std::lock_guard lock(m_timerMutex);
        // A timer still set for this work is dropped, since this run takes its place.
        m_hubActivationTimer.reset();
    }
    bool idle = false;
    // The exchange succeeds only from false to true, so a single run holds the flag. A second
    // caller does not wait for it but schedules a later run, which keeps the change that woke it
    // from being lost.
    if (!m_discoverChangedBusy.compare_exchange_strong(idle, true)) {
        // Another pass runs: this one follows a second later.
        CheckHubsForUpdateAfterActivation();
        return;
    }
    // Clears the flag on leaving the function, by an exception too; otherwise every later run
    // would find it busy.
    struct Release {
        std::atomic<bool>& busy;
        ~Release() { busy.store(false); }
    } release{m_discoverChangedBusy};
    const rapidjson::Document file = LoadOrganisations();
    std::vector<OrganisationEntry> entries = ListOrganisations(file, *m_unknownEntries);
    // Blacklisted organisations get no lane, so none of them is asked again until
    // OnAuthorizationChanged lifts the entry.
    std::erase_if(entries, [this](const OrganisationEntry& entry) { return IsOrganizationBlackListed(entry.key); });
    ForEachOrganisationAtOnce(entries.size(), [&](std::size_t i) {
        HandleDiscoverChangedNotificationForOrg(entries[i].key, *entries[i].value);
    });
}

void CloudNotificationService::HandleDiscoverChangedNotificationForOrg(std::string_view organisation) {
    const rapidjson::Document file = LoadOrganisations();
    const std::string id(organisation);
    // An organisation that is not enrolled reads as null, and the call does nothing.
    if (const json::ConstValueReference entry = EnrolledEntry(file, id); !entry->IsNull())
        HandleDiscoverChangedNotificationForOrg(id, entry);
}

// The mark and its reason change under one lock, and the reason replaces any earlier error text of
// the organisation.
void CloudNotificationService::BlackListOrganization(const std::string& organisation, const std::string& reason) {
    QDRM_LOG_DEBUG(kCloudSection, "[%s] Blacklisting organization", http::QuotedForLog(organisation).c_str());
    std::lock_guard lock(m_organizationMutex);
    m_blacklisted[organisation] = true;
    m_organizationErrors[organisation] = reason;
}

// True only when the organisation really was blacklisted. Its error text goes with the mark; the
// error of an organisation that was not blacklisted stays.
bool CloudNotificationService::UnBlackListOrganization(const std::string& organisation) {
    std::lock_guard lock(m_organizationMutex);
    const auto found = m_blacklisted.find(organisation);
    if (found == m_blacklisted.end() || !found->second) return false;
    QDRM_LOG_DEBUG(kCloudSection, "[%s] Un-Blacklisting organization", http::QuotedForLog(organisation).c_str());
    m_blacklisted.erase(found);
    m_organizationErrors.erase(organisation);
    return true;
}

// The inner block frees the lock before the log line is written.
bool CloudNotificationService::IsOrganizationBlackListed(const std::string& organisation) const {
    {
        std::lock_guard lock(m_organizationMutex);
        const auto found = m_blacklisted.find(organisation);
        if (found == m_blacklisted.end() || !found->second) return false;
    }
    QDRM_LOG_DEBUG(kCloudSection, "[%s] Organization is blacklisted", http::QuotedForLog(organisation).c_str());
    return true;
}

// Takes a printf-style format, logs the message and keeps it as the organisation's latest error.
// It locks m_organizationMutex, which is not recursive, so a caller must not hold it.
void CloudNotificationService::LogOrganizationError(const std::string& organisation, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string message = lib::FormatText(format, arguments);
    va_end(arguments);
    // The message quotes the cloud's replies and the hubs' and devices' serial numbers.
    QDRM_LOG_ERROR("[%s] Organization Error : %s", http::QuotedForLog(organisation).c_str(), http::QuotedForLog(message).c_str());
    std::lock_guard lock(m_organizationMutex);
    // Moved only after the log line has used it. The stored text is the plain message; the quoting
    // applies to the log alone.
    m_organizationErrors[organisation] = std::move(message);
}

// This and the three getters below return a copy made under the lock, so the caller can walk it
// while passes go on changing the original.
std::map<std::string, CloudNotificationService::NodeMap> CloudNotificationService::GetPendingUSBDevices() const {
    std::lock_guard lock(m_pendingDevicesMutex);
    return m_pendingDevices;
}

std::map<std::string, CloudNotificationService::LastPostedStatus> CloudNotificationService::GetLastPostedStatuses()
    const {
    std::lock_guard lock(m_lastPostedStatusesMutex);
    return m_lastPostedStatuses;
}

std::map<std::string, CloudNotificationService::CloudSentItemsPerOrg>
CloudNotificationService::GetOrganizationDataSent() const {
    std::lock_guard lock(m_organizationDataSentMutex);
    return m_organizationDataSent;
}

std::map<std::string, std::string> CloudNotificationService::GetOrganizationErrors() const {
    std::lock_guard lock(m_organizationMutex);
    return m_organizationErrors;
}

// Creates the entry on first use and runs change under the lock. The callback should therefore be
// short and must not come back to RecordPostedStatus or GetLastPostedStatuses.
void CloudNotificationService::RecordPostedStatus(const std::string& organisation, const std::string& serialNumber,
                                                  const std::function<void(LastPostedStatus&)>& change) {
    std::lock_guard lock(m_lastPostedStatusesMutex);
    change(m_lastPostedStatuses[organisation + serialNumber]);
}

void CloudNotificationService::CountDataSent(const std::string& organisation,
                                             const std::function<void(CloudSentItemsPerOrg&)>& change) {
    std::lock_guard lock(m_organizationDataSentMutex);
    change(m_organizationDataSent[organisation]);
}

// Gives each kind and organisation a mutex of its own, so that saving one organisation's hashes
// does not hold up another's. m_hashesLocksMutex covers only the lookup and is free again before
// the caller locks the result.
std::mutex& CloudNotificationService::HashesLock(HashKind kind, const std::string& organisation) {
    std::lock_guard lock(m_hashesLocksMutex);
    auto& locks = kind == HashKind::Hubs ? m_hubHashesLocks : m_deviceHashesLocks;
    auto& entry = locks[organisation];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}

namespace {
const char* KindText(bool hubs) { return hubs ? "hubs" : "devices"; }
}  // namespace

void CloudNotificationService::LoadStoredHashes(HashKind kind, const std::string& organisation,
                                                json::DocumentCreator& document) {
    // Keeps the load from falling between the read and the write of SaveStoredHashChanges.
    std::lock_guard lock(HashesLock(kind, organisation));
    detail::GetStoredHashes(document, organisation, KindText(kind == HashKind::Hubs));
}

// Reads the stored hashes anew and applies only the changes, all under one lock. A pass and a late
// post that save at nearly the same time thus keep each other's entries, which writing back a copy
// loaded earlier would undo.
void CloudNotificationService::SaveStoredHashChanges(HashKind kind, const std::string& organisation,
                                                     const StoredHashChanges& changes) {
    if (changes.Empty()) return;
    std::lock_guard lock(HashesLock(kind, organisation));
    json::DocumentCreator document;
    detail::GetStoredHashes(document, organisation, KindText(kind == HashKind::Hubs));
    // Nothing is written when the changes leave the stored hashes as they were.
    if (changes.ApplyTo(document.GetDocument()))
        detail::SaveStoredHashes(document, organisation, KindText(kind == HashKind::Hubs));
}

// Called with the outcome of one post, which may end before or after the pass that started it;
// EndBatch is the other half. Together they see that no change stays unsaved and that a re-check
// runs once.
void CloudNotificationService::JoinBatch(HashKind kind, PostBatch& batch, CloudPostOutcome outcome,
                                         const StoredHashChanges& own) {
    if (outcome == CloudPostOutcome::Posted) batch.posted.store(true);
    // Appended before saved is read, while EndBatch sets saved before it saves. A post that ends
    // in between is caught by one side or by both; in the latter case the same change is just
    // applied twice.
    batch.changes.Append(own);
    if (batch.saved.load()) SaveStoredHashChanges(kind, batch.organisation, own);
    if (outcome != CloudPostOutcome::NotFound) return;
    // Not from inside the pass: its hashes are not saved yet, and a pass that the
    // reconcile starts would send its items again. Whichever of post and pass ends last
    // runs it, once.
    batch.recheck.store(true);
    // Example: a post finds saved false and leaves recheck set, and EndBatch then takes it. If the
    // pass had already ended, the post takes it here. When both get this far, the exchange hands
    // true to only one of them.
    if (batch.saved.load() && batch.recheck.exchange(false)) CheckServiceCloudState(batch.organisation, false);
}

void CloudNotificationService::EndBatch(HashKind kind, PostBatch& batch) {
    // Set before anything else, so that a post ending from now on saves its own changes and does
    // not count on this save.
    batch.saved.store(true);
    SaveStoredHashChanges(kind, batch.organisation, batch.changes);
    if (!batch.recheck.exchange(false)) return;
    QDRM_LOG_DEBUG(kCloudSection, "[%s] Re-checking cloud state after the %s pass", http::QuotedForLog(batch.organisation).c_str(),
                   kind == HashKind::Hubs ? "hub" : "device");
    CheckServiceCloudState(batch.organisation, false);
}

// Books the outcome of a post and returns how long to wait before the next try. Zero means that no
// pause applies, either because the item is done or because something else, such as the reconcile,
// takes it up.
std::chrono::milliseconds CloudNotificationService::NoteOutcome(HashKind kind, const std::string& organisation,
                                                                const std::string& serialNumber,
                                                                CloudPostOutcome outcome, const std::string& reason) {
    // Hubs and devices have separate retry books, so a failing device does not lengthen the pause
    // of a hub.
    CloudRetries& retries = kind == HashKind::Hubs ? *m_hubRetries : *m_deviceRetries;
    const char* item = kind == HashKind::Hubs ? "hub" : "device";
    switch (outcome) {
        case CloudPostOutcome::Posted:
            retries.Forget(organisation, serialNumber);
            return {};
        // Nothing reached the cloud and nothing failed, so earlier failures neither grow nor are
        // forgotten.
        case CloudPostOutcome::NotSent:
            return {};
        case CloudPostOutcome::Unsettled:
            // Not counted as a failure with a pause: the cloud may already hold the item, and
            // sending it again could post it twice.
            retries.Unsettled(organisation, serialNumber);
            LogOrganizationError(organisation, "The post of %s %s may have reached the cloud unanswered (%s) - the next reconcile looks for it",
                                 item, serialNumber.c_str(), reason.c_str());
            return {};
        case CloudPostOutcome::NotFound:
            // No fault of the cloud's: a hub is posted anew once the reconcile has dropped
            // it, and a device waits as after a failure while the reconcile posts its hub.
            if (kind == HashKind::Devices) return retries.Failed(organisation, serialNumber);
            // Only hubs get here, since devices returned above. Forgetting the failures lets the
            // hub be posted without a leftover pause.
            retries.Forget(organisation, serialNumber);
            return {};
        case CloudPostOutcome::Failed:
            break;
    }
    const auto pause = retries.Failed(organisation, serialNumber);
    // The cast fits the count to %lld, as the width of a millisecond count is left to the library.
    LogOrganizationError(organisation, "Could not post %s %s : %s - trying again in %lld ms", item, serialNumber.c_str(),
                         reason.c_str(), static_cast<long long>(pause.count()));
    return pause;
}

// Tells whether a reconcile of this kind may start now, and books the start if so. The test and
// the booking share one lock, so two callers at the same moment cannot both pass.
bool CloudNotificationService::PassReconcileGate(HashKind kind, const std::string& organisation) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_lastCheckMutex);
    // Hubs and devices are timed apart; otherwise the hub check would close the gate on the device
    // check that follows it in the same pass.
    auto& starts = kind == HashKind::Hubs ? m_lastHubCheck : m_lastDeviceCheck;
    const auto found = starts.find(organisation);
    // An organisation never reconciled passes, however short the machine has been up.
    if (found != starts.end() && now - found->second < m_timing.m_reconcileInterval) return false;
    // Only a call that passes moves the start. With an interval of 2000 ms and a start at 0, a
    // call at 1500 is refused and one at 2000 passes, however many were refused between.
    starts[organisation] = now;
    return true;
}

}  // namespace qdrm::api
