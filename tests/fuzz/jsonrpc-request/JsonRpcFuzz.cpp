// A JSON-RPC text from a client: every request, batch or stray value is answered with
// the version member and at most one of "result" and "error", one answer per element.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

// A connection whose token (when it has one) grants only reading.
class Connection : public qdrm::http::CommonApiInterface {
public:
    const char* GetLoggingName() const override { return "127.0.0.1:40000"; }
    boost::asio::ip::address GetRemoteEndpointAddress() override { return {}; }
    void PostNotification(const rapidjson::Value&) override {}
    // An empty scope name is granted to everyone. Without a token the rest is granted too, unless
    // force is set, which has the connection judged as if it had one: then "API.Read" passes and
    // another name is refused.
    bool HasAuthorisedScope(const qdrm::http::JWTScopeType& scope, bool force) const override {
        if (scope.m_name.empty() || (!m_tokened && !force)) return true;
        return scope.m_name == "API.Read";
    }
    void SetTimeoutEnabled(bool) override {}
    void UpdateInactivityTimeoutTimer() override {}
    void SetRemoteDebugName(std::string_view) override {}

    bool m_tokened = false;
};

bool WellFormedAnswer(const rapidjson::Value& answer) {
    if (!answer.IsObject()) return false;
    const auto version = answer.FindMember("jsonrpc");
    if (version == answer.MemberEnd() || !version->value.IsString() || std::string_view(version->value.GetString()) != "2.0")
        return false;
    // Having neither member passes as well; only both together fail.
    return !(answer.HasMember("result") && answer.HasMember("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Connection connection;
    // Bit 0 of the first byte picks the token state, so the same JSON can be run with and without
    // scope limits.
    connection.m_tokened = (data[0] & 1) != 0;
    rapidjson::Document request;
    // The text starts at the second byte: 0x01 followed by [1,{}] is a tokened connection sending
    // a batch of two. Text that does not parse ends the run before the API sees it.
    if (!qdrm::json::ParseJSONFileText(request, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)))
        return 0;
    qdrm::api::JsonRpcApi api(connection);
    qdrm::json::DocumentCreator reply;
    api.Run(qdrm::json::DocumentCreatorReference(reply), qdrm::json::ConstValueReference(request));
    const rapidjson::Document& answer = reply.GetDocument();
    if (request.IsArray()) {
        // Stray values count as elements too, so [1,{}] needs two answers, and an empty batch an
        // empty array.
        if (!answer.IsArray() || answer.Size() != request.Size()) __builtin_trap();
        for (const auto& element : answer.GetArray())
            if (!WellFormedAnswer(element)) __builtin_trap();
    } else if (!WellFormedAnswer(answer)) {
        __builtin_trap();
    }
    return 0;
}
