#pragma once
// A scripted API service for the client, the actions and the queries: answers by method,
// and the JSON-RPC requests it received, in order.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ScriptedHttpServer.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmintents/client/JsonRpcClient.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::intents::test {

// The JSON-RPC request a target carries, as compact JSON.
inline std::string RequestIn(const std::string& target) {
    const std::string prefix = "/?jsonrpc=";
    if (target.rfind(prefix, 0) != 0) return "<no request: " + target + ">";
    rapidjson::Document document;
    const std::string text = http::DecodeURI(target.substr(prefix.size()));
    if (!json::ParseJSONText(document, text)) return "<not JSON: " + text + ">";
    return json::ToString(document, false);
}

// {"jsonrpc": "2.0", "id": 1, "result": <result>}
inline std::string Reply(const std::string& result) {
    return R"({"jsonrpc": "2.0", "id": 1, "result": )" + result + "}";
}

class ScriptedApi {
public:
    struct Answer {
        std::string method;  // empty: any
        qdrm::test::ScriptedHttpServer::Answer answer;
        std::string containing = {};  // a text the request must hold as well
    };

    // Each request is answered by the first answer that fits it, and one that none fits
    // by HTTP 404.
    explicit ScriptedApi(std::vector<Answer> answers)
        : m_server([answers = std::move(answers)](const std::string& target) {
              const std::string request = RequestIn(target);
              for (const Answer& a : answers)
                  if ((a.method.empty() || request.find("\"method\":\"" + a.method + "\"") != std::string::npos) &&
                      request.find(a.containing) != std::string::npos)
                      return a.answer;
              return qdrm::test::ScriptedHttpServer::Answer{404, "{}"};
          }) {}

    std::uint16_t Port() const { return m_server.Port(); }
    JsonRpcClient Client() const {
        ClientOptions options;
        options.port = Port();
        return JsonRpcClient(options);
    }
    std::vector<std::string> Targets() const { return m_server.Targets(); }
    std::vector<std::string> Requests() const {
        std::vector<std::string> requests;
        for (const std::string& target : m_server.Targets()) requests.push_back(RequestIn(target));
        return requests;
    }

private:
    qdrm::test::ScriptedHttpServer m_server;
};

}  // namespace qdrm::intents::test
