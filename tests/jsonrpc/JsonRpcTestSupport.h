#pragma once
// A JSON-RPC object on a connection of the test's own, and its replies as compact text.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {

// A connection that holds a validated token granting `m_scopes`, or none at all, and
// records what the JSON-RPC object asks of it.
class RecordingConnection : public http::CommonApiInterface {
public:
    const char* GetLoggingName() const override { return "127.0.0.1:5000"; }
    boost::asio::ip::address GetRemoteEndpointAddress() override { return {}; }
    void PostNotification(const rapidjson::Value& notification) override {
        std::lock_guard lock(m_notificationMutex);
        m_notifications.push_back(json::ToString(notification, false));
    }
    // The notifications posted so far, as compact texts.
    std::vector<std::string> Notifications() const {
        std::lock_guard lock(m_notificationMutex);
        return m_notifications;
    }
    bool HasAuthorisedScope(const http::JWTScopeType& scope, bool force) const override {
        if (scope.m_name.empty()) return true;
        if (!m_tokened && !force) return true;
        return m_scopes.count(scope) != 0;
    }
    void SetTimeoutEnabled(bool enabled) override { m_timeoutSwitches.push_back(enabled); }
    void UpdateInactivityTimeoutTimer() override { ++m_timerUpdates; }
    void SetRemoteDebugName(std::string_view) override {}

    bool m_tokened = false;
    std::set<http::JWTScopeType> m_scopes;
    std::vector<bool> m_timeoutSwitches;
    int m_timerUpdates = 0;

private:
    mutable std::mutex m_notificationMutex;
    std::vector<std::string> m_notifications;
};

class JsonRpcTest : public ::testing::Test {
protected:
    // Requests are not run while the process stops; a pool stopped by an earlier test
    // of this program leaves that flag set.
    JsonRpcTest() { lib::TaskManager::m_shuttingDown.store(false); }

    // The compact reply to the request text.
    std::string Run(const std::string& text) {
        rapidjson::Document request;
        EXPECT_TRUE(json::ParseJSONFileText(request, text)) << text;
        json::DocumentCreator reply;
        m_api.Run(json::DocumentCreatorReference(reply), json::ConstValueReference(request));
        return json::ToString(reply.GetDocument(), false);
    }
    // The reply to `method` with the params text (none when empty).
    std::string Call(const std::string& method, const std::string& params = {}) {
        std::string request = R"({"jsonrpc":"2.0","id":1,"method":")" + method + '"';
        if (!params.empty()) request += R"(,"params":)" + params;
        return Run(request + "}");
    }
    static std::string Result(const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; }
    static std::string Error(int code, const std::string& message) {
        return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
               R"("}})";
    }

    RecordingConnection m_connection;
    api::JsonRpcApi m_api{m_connection};
};

}  // namespace qdrm::test
