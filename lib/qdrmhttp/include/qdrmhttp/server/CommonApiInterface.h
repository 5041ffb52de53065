#pragma once
// The narrow view of one client connection that the API layers (JSON-RPC and REST) use.
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http {

class CommonApiInterface {
public:
    virtual ~CommonApiInterface() = default;

    // "<address>:<port>" of the peer, for log lines and job names.
    virtual const char* GetLoggingName() const = 0;
    virtual boost::asio::ip::address GetRemoteEndpointAddress() = 0;
    // Sends a notification to the client when its session can carry one.
    virtual void PostNotification(const rapidjson::Value& document) = 0;
    // The same for a notification already written as compact JSON text, which many
    // clients can share.
    virtual void PostNotificationText(const std::string& text) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (!document.HasParseError()) PostNotification(document);
    }
    // Whether the client may use something that requires `scope`. A connection that
    // presented no validated token needs none unless `force` is set.
    virtual bool HasAuthorisedScope(const JWTScopeType& scope, bool force) const = 0;
    virtual void SetTimeoutEnabled(bool enabled) = 0;
    // The client subscribed to notifications (true), or no longer is: a subscriber's
    // connection is at work, ended to make room only past its address's fair part, and
    // then with "try again later" (ConnectionAdmission.h).
    virtual void Subscribed(bool subscribed) { static_cast<void>(subscribed); }
    virtual void UpdateInactivityTimeoutTimer() = 0;
    virtual void SetRemoteDebugName(std::string_view name) = 0;
};

}  // namespace qdrm::http
