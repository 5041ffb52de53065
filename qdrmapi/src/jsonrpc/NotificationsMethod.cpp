// qdrm_notifications and the client's subscription to notifications: one registration
// per chosen kind with the component that raises it.
#include "LogSections.h"
#include "NotificationTarget.h"
#include "qdrmapi/core/Core.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmlib/Callbacks.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;
using common::NotificationType;

namespace {

// The order in which a subscription registers its kinds.
constexpr NotificationType kRegistrationOrder[] = {
    NotificationType::DiscoverChanged,   NotificationType::DeadHubChanged,  NotificationType::UsbChanged,
    NotificationType::UsbDeviceAttached, NotificationType::UsbDeviceDetached, NotificationType::FirmwareProgress,
    NotificationType::RfidReceived,      NotificationType::RfidRemoved,     NotificationType::CertificateChanged,
};

}  // namespace

// Registers one callback with the component that raises the kind and returns the handle that keeps
// it registered, or null if that component does not exist. Callbacks take one of two ways: some
// capture the target and queue the work through Post, the others capture this object and build the
// notification within the callback. The second sort relies on Shutdown ending the registrations
// while the object still exists.
std::shared_ptr<lib::CallbackHandleImplBase> JsonRpcApi::Subscribe(NotificationType kind) {
    // Captured by value, so queued work keeps the target alive even after the connection has gone;
    // once closed, the target skips the work.
    const std::shared_ptr<NotificationTarget> target = m_notificationTarget;
    auto* discovery = CoreDiscovery::Instance();
    auto* tree = USBTree::Instance();
    switch (kind) {
        case NotificationType::DiscoverChanged:
            if (!discovery) return nullptr;
            return discovery->m_onDiscoverChanged.Register([target, discovery] {
                // Read when the event is raised, not when the job runs. The number is the key
                // under which HandleDiscoverChangedNotification shares its text: if three
                // subscribers carry 7 and no other number comes between, the first builds the text
                // and two reuse it.
                const std::uint64_t change = discovery->m_discoverChanges.load();
                NotificationTarget::Post(target, "DISCOVER_CHANGED",
                                         [change](JsonRpcApi& api) { api.HandleDiscoverChangedNotification(change); });
            });
        case NotificationType::DeadHubChanged:
            if (!discovery) return nullptr;
            return discovery->m_onDeadHubChanged.Register(
                [target](const Device* hub, bool dead, boost::system::error_code error) {
                    NotificationTarget::Post(target, "DEAD_HUB_CHANGED", [hub, dead, error](JsonRpcApi& api) {
                        api.HandleDeadHubNotification(hub, dead, error);
                    });
                });
        case NotificationType::UsbChanged:
            if (!tree) return nullptr;
            return tree->m_callbacks.changed.Register([target] {
                NotificationTarget::Post(target, "USBTREE_CHANGED",
                                         [](JsonRpcApi& api) { api.HandleUsbTreeChanged(); });
            });
        case NotificationType::UsbDeviceAttached:
        // Both kinds share one callback body. The flag selects the source and the log text, while
        // the kind itself goes on to the builder, which looks up the hub port differently for a
        // detached device.
        case NotificationType::UsbDeviceDetached: {
            if (!tree) return nullptr;
            const bool attached = kind == NotificationType::UsbDeviceAttached;
            // Built on the tree's own job: the registration ends before this object does.
            auto notify = [this, kind, attached](std::shared_ptr<USBNode> node) {
                if (!node) return;
                QDRM_LOG_DEBUG(kClientSection, "[%s] DCC::Notifying USBTREE_DEVICE_%s (%08x : %s)",
                               m_connection.GetLoggingName(), attached ? "ATTACHED" : "DETACHED", node->m_locationID,
                               node->PrintableNames().c_str());
                HandleUsbDeviceAddedOrRemoved(node, kind);
            };
            return attached ? tree->m_callbacks.added.Register(notify) : tree->m_callbacks.removed.Register(notify);
        }
        case NotificationType::RfidReceived:
        case NotificationType::RfidRemoved: {
            auto* manager = RFIDManager::Instance();
            if (!manager) return nullptr;
            // Both card kinds register with the same source, so each callback lets only its own
            // status through. A client subscribed to both has two registrations and still gets one
            // notification per event.
            const RFIDCardStatus wanted =
                kind == NotificationType::RfidReceived ? RFIDCardStatus::Present : RFIDCardStatus::Removed;
            return manager->m_cardCallbacks.Register([this, wanted](const char* card, RFIDCardStatus status) {
                if (status != wanted) return;
                QDRM_LOG_DEBUG(kClientSection, "[%s] DCC::Notifying %s: %s", m_connection.GetLoggingName(),
                               wanted == RFIDCardStatus::Present ? "RFID_RECEIVED" : "RFID_REMOVED",
                               PrintableText(card).c_str());
                HandleRFIDReceived(card, status);
            });
        }
        case NotificationType::FirmwareProgress: {
            auto* core = Core::Instance();
            if (!core) return nullptr;
            // Built on the update's own thread; a client that follows an update is no idle one.
            return core->m_firmwareUpdateCallbacks.Register(
                [this](const LocalDevice* hub, const FirmwareUpdateResult& update) {
                    m_connection.UpdateInactivityTimeoutTimer();
                    HandleFirmwareProgress(hub, update);
                });
        }
        case NotificationType::CertificateChanged:
            // The source is a static member, so there is no instance to test for, unlike in the
            // cases above.
            return http::JsonConnectionCertificate::m_onCertificateChanged.Register([this](bool changed) {
                QDRM_LOG_DEBUG(kClientSection, "[%s] DCC::Notifying CERTIFICATE_CHANGED %s", m_connection.GetLoggingName(),
                               changed ? "true" : "false");
                HandleCertificateChanged(changed);
            });
        default:
            // The health kinds have no source.
            return nullptr;
    }
}

// Replaces the whole selection, it does not add to it: going from kinds A and B to B and C drops
// A, leaves B untouched and registers C. Returns false, having done nothing, if the mask is the
// one already set.
bool JsonRpcApi::SetNotificationMask(NotificationType mask) {
    const auto bits = static_cast<std::uint32_t>(mask);
    // Storing the new mask and reading the old one is a single step, so of two simultaneous calls
    // with the same new mask only one goes on.
    if (m_notificationMask.exchange(bits) == bits) return false;
    m_connection.Subscribed(bits != 0);
    // A listening client must never be cut off for being silent.
    if (bits != 0) m_connection.SetTimeoutEnabled(false);
    // What is released goes after the lock: a source may be calling one of them.
    std::vector<std::shared_ptr<lib::CallbackHandleImplBase>> dropped;
    // Slot 0 is for the received kind, slot 1 for the removed kind.
    std::shared_ptr<RFIDUser> droppedUsers[2];
    {
        // Shutdown sets its flag under this same lock. A mask change that comes after it therefore
        // registers nothing and drops whatever it finds.
        std::lock_guard lock(m_subscriptionMutex);
        for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
            // The key is the bit of one kind. With keys 1 and 4, say, and a new mask of 6, 1 & 6
            // is 0 and goes, while 4 & 6 is 4 and stays.
            if ((it->first & bits) == 0 || m_shutDown) {
                dropped.push_back(std::move(it->second));
                it = m_subscriptions.erase(it);
            } else {
                ++it;
            }
        }
        for (const NotificationType kind : kRegistrationOrder) {
            const auto bit = static_cast<std::uint32_t>(kind);
            // If Subscribe returns null nothing is stored for the kind, so a later change to
            // another mask that includes it tries again.
            const bool chosen = (bits & bit) != 0 && !m_shutDown;
            // A kind still chosen keeps its registration: no event is lost or doubled meanwhile.
            if (chosen && m_subscriptions.count(bit) == 0)
                if (auto handle = Subscribe(kind)) m_subscriptions.emplace(bit, std::move(handle));
            // Comes after the registration above, so the client's callback is already in place. It
            // runs on each mask change that includes the kind, also when the kind was chosen
            // before.
            if (chosen && kind == NotificationType::DeadHubChanged)
                if (auto* discovery = CoreDiscovery::Instance()) discovery->NotifyCurrentlyDeadHubs();
            if (kind != NotificationType::RfidReceived && kind != NotificationType::RfidRemoved) continue;
            // The readers stay open while any subscriber of card events exists.
            const int index = kind == NotificationType::RfidReceived ? 0 : 1;
            // At most one token is held per card kind: one that exists is kept while the kind
            // stays chosen, and is moved out once it is not.
            auto& token = index == 0 ? m_rfidReceivedUser : m_rfidRemovedUser;
            if (chosen && !token)
                token = std::make_shared<RFIDUser>();
            else if (!chosen)
                droppedUsers[index] = std::move(token);
        }
    }
    // Cleared by hand to fix the order: registrations first, then reader tokens. Left to the end
    // of the function, the locals would go in reverse order of declaration, tokens first.
    dropped.clear();
    for (auto& token : droppedUsers) token.reset();
    m_connection.UpdateInactivityTimeoutTimer();
    return true;
}

// Must run before the object is destroyed, as several callbacks capture it directly. A mask change
// running at the same time either finishes first, and its registrations are swapped out here, or
// sees the flag and adds none. A second call finds an empty map and changes nothing.
void JsonRpcApi::Shutdown() {
    Subscriptions subscriptions;
    {
        std::lock_guard lock(m_subscriptionMutex);
        m_shutDown = true;
        subscriptions.swap(m_subscriptions);
    }
    // The registrations end here, outside the lock, as the handles go; then no queued job
    // reaches this object any more.
    subscriptions.clear();
    // Close takes the mutex that Run holds while it works, so calling Shutdown from within a
    // queued notification would deadlock.
    m_notificationTarget->Close();
}

// Missing names mean no kinds: null params or an empty array ends the subscription. The result
// tells whether the mask changed, so false is no error.
void JsonRpcApi::qdrm_notifications(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    NotificationType mask = NotificationType::None;
    if (!params->IsNull()) {
        if (!params->IsArray())
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                                "Usage: qdrm_notifications expects array of 0 or more strings");
        // Elements that are not strings are skipped without an error; the kinds of the others are
        // combined into one mask.
        for (const auto& name : params->GetArray())
            if (name.IsString()) mask |= common::DecodeNotificationType({name.GetString(), name.GetStringLength()});
    }
    reply["result"] = SetNotificationMask(mask);
}

}  // namespace qdrm::api
