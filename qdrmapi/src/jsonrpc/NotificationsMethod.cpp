// qdrm_notifications and the client's subscription to notifications.
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmlib/Callbacks.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

bool JsonRpcApi::SetNotificationMask(common::NotificationType mask) {
    const auto bits = static_cast<std::uint32_t>(mask);
    if (m_notificationMask.exchange(bits) == bits) return false;
    // A listening client must never be cut off for being silent.
    if (bits != 0) m_connection.SetTimeoutEnabled(false);
    {
        std::map<std::uint32_t, std::shared_ptr<lib::CallbackHandleImplBase>> dropped;
        std::lock_guard lock(m_subscriptionMutex);
        // The registrations of kinds no longer asked for end (outside the lock, with
        // `dropped`); each source registers its kind here as it joins the service.
        for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
            if ((it->first & bits) == 0) {
                dropped.insert(m_subscriptions.extract(it++));
            } else {
                ++it;
            }
        }
    }
    m_connection.UpdateInactivityTimeoutTimer();
    return true;
}

void JsonRpcApi::qdrm_notifications(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    common::NotificationType mask = common::NotificationType::None;
    if (!params->IsNull()) {
        if (!params->IsArray())
            return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                                "Usage: qdrm_notifications expects array of 0 or more strings");
        for (const auto& name : params->GetArray())
            if (name.IsString()) mask |= common::DecodeNotificationType({name.GetString(), name.GetStringLength()});
    }
    reply["result"] = SetNotificationMask(mask);
}

}  // namespace qdrm::api
