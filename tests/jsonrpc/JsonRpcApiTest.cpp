#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "JsonRpcTestSupport.h"
#include "TempFolder.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

using qdrm::api::JsonRpcApi;
using qdrm::http::JWTScopeType;

class JsonRpc : public qdrm::test::JsonRpcTest {};

TEST_F(JsonRpc, ChecksTheEnvelopeInItsOrder) {
    struct Case {
        const char* request;
        const char* reply;
    };
    for (const Case& c : {
             Case{R"({"jsonrpc": "2.0", "method": "qdrm_apiversion", "id": 1})", R"({"jsonrpc":"2.0","id":1,"result":[3,24]})"},
             Case{R"({"jsonrpc": "2.0", "method": "qdrm_apiversion", "id": "abc", "params": [false]})",
                  R"({"jsonrpc":"2.0","id":"abc","result":[3,24]})"},
             Case{R"({"jsonrpc": "2.0", "method": "qdrm_apiversion", "id": 0, "params": ["x"]})",
                  R"({"jsonrpc":"2.0","id":0,"result":[3,24]})"},
             Case{R"({"version": "1.1", "method": "qdrm_apiversion", "id": {"a": [1]}})",
                  R"({"jsonrpc":"2.0","id":{"a":[1]},"result":[3,24]})"},
             // Without an id nothing runs, however well formed.
             Case{R"({"jsonrpc": "2.0", "method": "qdrm_apiversion"})", R"({"jsonrpc":"2.0"})"},
             Case{R"({"jsonrpc": "2.0", "method": "qdrm_apiversion", "id": null})", R"({"jsonrpc":"2.0"})"},
             Case{R"({"method": "nothing"})", R"({"jsonrpc":"2.0"})"},
             Case{R"({"version": "1.1", "id": 1})",
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"No JSON-RPC version specified. Must be \"2.0\""}})"},
             Case{R"({"method": "x", "id": 1})",
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"No JSON-RPC version specified. Must be \"2.0\""}})"},
             Case{R"({"jsonrpc": "1.0", "method": "x", "id": 1})",
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}})"},
             Case{R"({"jsonrpc": "2.0", "id": 1})",
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"No method specified"}})"},
             Case{R"({"jsonrpc": "2.0", "method": 5, "id": 1})",
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"'method' must be a string"}})"},
             Case{R"({"jsonrpc": "2.0", "method": "QDRM_APIVERSION", "id": 1})",
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
             Case{R"({"jsonrpc": "2.0", "method": "qdrm_apiversion ", "id": 1})",
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
         }) {
        EXPECT_EQ(Run(c.request), c.reply) << c.request;
    }
}

// A strict client refuses a whole reply that is not UTF-8: an id of other bytes comes
// back as the same bytes read as Windows-1252.
TEST_F(JsonRpc, EchoesAnIdThatIsNoUtf8AsUtf8) {
    EXPECT_EQ(Run("{\"jsonrpc\": \"2.0\", \"method\": \"qdrm_apiversion\", \"id\": \"r\xE9q\xFF\"}"),
              "{\"jsonrpc\":\"2.0\",\"id\":\"r\xC3\xA9q\xC3\xBF\",\"result\":[3,24]}");
}

TEST_F(JsonRpc, AnswersABatchElementByElement) {
    EXPECT_EQ(Run(R"([{"jsonrpc": "2.0", "method": "qdrm_apiversion", "id": 1},
                      {"jsonrpc": "2.0", "method": "qdrm_apiversion"}, 7,
                      {"jsonrpc": "2.0", "method": "qdrm_nothing", "id": 2}])"),
              R"([{"jsonrpc":"2.0","id":1,"result":[3,24]},{"jsonrpc":"2.0"},{"jsonrpc":"2.0"},)"
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}}])");
    EXPECT_EQ(Run("[]"), "[]");

    // Small requests can ask for large answers: past the limit nothing of the batch runs.
    auto batch = [](std::size_t size) {
        std::string text = "[";
        for (std::size_t i = 0; i < size; ++i)
            text += std::string(i ? "," : "") + R"({"jsonrpc": "2.0", "method": "qdrm_apiversion", "id": 1})";
        return text + "]";
    };
    rapidjson::Document full;
    ASSERT_TRUE(qdrm::json::ParseJSONText(full, Run(batch(JsonRpcApi::kMaxBatchRequests))));
    EXPECT_EQ(full.Size(), JsonRpcApi::kMaxBatchRequests);
    EXPECT_EQ(Run(batch(JsonRpcApi::kMaxBatchRequests + 1)),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"A batch may hold at most 100 requests"}})");
}

// The replies a batch builds count against the memory the connections share: once that is
// spent, the requests left are not run and each says why; the batch gives all it took back.
TEST_F(JsonRpc, ABatchRunsOnlyWhileItsRepliesFindMemoryToSpare) {
    auto& budget = qdrm::http::MemoryBudget::Process();
    const std::size_t idle = budget.Taken(), limit = budget.Limit();
    budget.SetLimit(idle + 128 * 1024);
    // Each reply holds the details of the API beside its id: a hundred pass the free part
    // and the budget, while their errors fit.
    std::string text = "[";
    for (std::size_t i = 0; i < JsonRpcApi::kMaxBatchRequests; ++i)
        text += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"qdrm_apidetails","id":")" +
                std::to_string(1000 + i) + std::string(200, 'i') + "\"}";
    rapidjson::Document replies;
    const bool parsed = qdrm::json::ParseJSONText(replies, Run(text + "]"));
    budget.SetLimit(limit);
    EXPECT_EQ(budget.Taken(), idle);
    ASSERT_TRUE(parsed && replies.IsArray());
    ASSERT_EQ(replies.Size(), JsonRpcApi::kMaxBatchRequests);
    std::size_t ran = 0;
    while (ran < replies.Size() && replies[ran].HasMember("result")) ++ran;
    EXPECT_GT(ran, 0u);
    EXPECT_LT(ran, JsonRpcApi::kMaxBatchRequests);
    for (std::size_t i = ran; i < replies.Size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(replies[i].HasMember("id") && replies[i]["id"].IsString());
        EXPECT_TRUE(std::string_view(replies[i]["id"].GetString()).starts_with(std::to_string(1000 + i)));
        EXPECT_EQ(qdrm::json::ToString(replies[i]["error"], false),
                  R"({"code":-32000,"message":"Not run, as the service has no memory to spare for the replies of the batch"})");
    }
}

// Each refusal of a batch carries its request's id, which its client chose (a long text):
// the room a batch keeps for its refusals counts each with its id, so that its answer, made
// as a session makes it (the replies, then their text beside them), never takes the budget
// past its limit; a batch without room even for its refusals is answered with one error.
TEST_F(JsonRpc, ABatchKeepsRoomForItsRefusalsWithTheIdsTheyCarry) {
    auto& budget = qdrm::http::MemoryBudget::Process();
    const std::size_t idle = budget.Taken(), limit = budget.Limit();
    budget.SetLimit(idle + 64 * 1024);
    // A batch of `count` calls of `method` whose ids hold `idBytes` each: its answer's text
    // (or "<no room>"), and what the budget held once it was made beside the replies.
    auto answer = [&](const std::string& method, std::size_t count, std::size_t idBytes, const std::string& unit) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) {
            text += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":")" + method + R"(","id":")" +
                    std::to_string(1000 + i);
            for (std::size_t n = 0; n < idBytes; ++n) text += unit;
            text += "\"}";
        }
        rapidjson::Document request;
        EXPECT_TRUE(qdrm::json::ParseJSONText(request, text + "]"));
        qdrm::http::BudgetShare share;
        const qdrm::http::BuildingAnswer building(share);
        qdrm::json::DocumentCreator reply;
        m_api.Run(qdrm::json::DocumentCreatorReference(reply), qdrm::json::ConstValueReference(request));
        std::pair<std::string, std::size_t> made{"<no room>", 0};
        try {
            made.first = qdrm::http::AnswerText(reply.GetDocument(), false);
        } catch (const qdrm::json::NoRoomForText&) {
        }
        made.second = budget.Taken();
        return made;
    };
    const std::string none =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Not run, as the service has no memory to spare for the replies of the batch"}})";
    struct Case {
        const char* method;
        std::size_t count, idBytes;
        // Some of the requests ran, the others are refused each with its id; else none ran.
        bool someRan;
        // What each byte of the id is sent as: a control character is written as six.
        const char* unit = "i";
    };
    for (const Case& c : {Case{"qdrm_apiversion", 100, 1024, false}, Case{"qdrm_apiversion", 100, 40000, false},
                          Case{"qdrm_apiversion", 2, 40000, false}, Case{"qdrm_apidetails", 40, 200, true},
                          Case{"qdrm_apidetails", 5, 1500, true, "\\u0001"}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.count) + " " + std::to_string(c.idBytes) + " " +
                     c.unit);
        const auto [text, held] = answer(c.method, c.count, c.idBytes, c.unit);
        EXPECT_LE(held, budget.Limit());
        rapidjson::Document replies;
        ASSERT_TRUE(qdrm::json::ParseJSONText(replies, text)) << text.substr(0, 300);
        if (!c.someRan) {
            EXPECT_TRUE(text == none) << text.substr(0, 300);
            continue;
        }
        ASSERT_TRUE(replies.IsArray());
        ASSERT_EQ(replies.Size(), c.count);
        std::size_t ran = 0;
        while (ran < replies.Size() && replies[ran].HasMember("result")) ++ran;
        EXPECT_GT(ran, 0u);
        EXPECT_LT(ran, c.count);
        for (std::size_t i = ran; i < replies.Size(); ++i) {
            ASSERT_TRUE(replies[i].HasMember("id") && replies[i]["id"].IsString()) << i;
            EXPECT_TRUE(std::string_view(replies[i]["id"].GetString()).starts_with(std::to_string(1000 + i))) << i;
            EXPECT_TRUE(replies[i].HasMember("error")) << i;
        }
    }
    budget.SetLimit(limit);
    EXPECT_EQ(budget.Taken(), idle);
}

// Built for a session's answer, a batch's replies stay counted once the batch returned, in
// the share of the answer, until that share is given back or handed on with the answer.
TEST_F(JsonRpc, ABatchsRepliesStayCountedWhileItsAnswerIsBuilt) {
    const auto& budget = qdrm::http::MemoryBudget::Process();
    const std::size_t idle = budget.Taken();
    std::string text = "[";
    for (std::size_t i = 0; i < 20; ++i)
        text += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":")" +
                std::string(2048, 'i') + "\"}";
    text += "]";
    {
        qdrm::http::BudgetShare answer;
        {
            const qdrm::http::BuildingAnswer building(answer);
            ASSERT_FALSE(Run(text).empty());
        }
        // Twenty ids of two kilobytes each are held past the answer's free part.
        EXPECT_GE(budget.Taken(), idle + 20 * 2048 - qdrm::http::kFreeBufferBytes);
    }
    EXPECT_EQ(budget.Taken(), idle);
}

TEST_F(JsonRpc, AnswersRetiredMethodsWithTheirReasons) {
    EXPECT_EQ(Run(R"({"jsonrpc": "2.0", "method": "qdrm_connection_remote_set_password", "id": 1})"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-10008,"message":)"
              R"("Remote password must now be added as 3rd argument to qdrm_connection_open"}})");
    for (const char* method : {"qdrm_connection_remote_add_device", "qdrm_connection_remote_clear_devices"})
        EXPECT_EQ(Run(std::string(R"({"jsonrpc": "2.0", "id": 1, "method": ")") + method + "\"}"),
                  R"({"jsonrpc":"2.0","id":1,"error":{"code":-10008,"message":"Ostrafil devices are not supported by this API"}})")
            << method;
}

// Every method of the table, with the scope a token must grant for it.
const std::pair<const char*, const char*> kMethods[] = {
    {"qdrm_apiversion", ""},
    {"qdrm_discover", "API.Read"},
    {"qdrm_discover_id_to_os_reference", "API.Read"},
    {"qdrm_connection_closeandlock", "API.Write"},
    {"qdrm_connection_unlock", "API.Write"},
    {"qdrm_connection_open", "API.Read"},
    {"qdrm_connection_close", "API.Read"},
    {"qdrm_connection_get", "API.Read"},
    {"qdrm_connection_getdictionary", "API.Read"},
    {"qdrm_connection_set", "API.Write"},
    {"qdrm_connection_setdictionary", "API.Write"},
    {"qdrm_connection_remote_set_password", "API.Read"},
    {"qdrm_connection_remote_apiversion", "API.Read"},
    {"qdrm_connection_remote_add_device", "API.Read"},
    {"qdrm_connection_remote_clear_devices", "API.Read"},
    {"qdrm_exit", "API.Admin"},
    {"qdrm_apidetails", "API.Read"},
    {"qdrm_config_get", "API.Read"},
    {"qdrm_config_set", "API.Write"},
    {"qdrm_notifications", "API.Read"},
    {"qdrm_get_usbtree", "API.Read"},
    {"qdrm_find", "API.Read"},
    {"qdrm_pair_device", "API.Write"},
    {"qdrm_firmware", "API.Admin"},
    {"qdrm_connection_cli", "API.Write"},
    {"qdrm_hub_get", "API.Read"},
    {"qdrm_hub_set", "API.Write"},
    {"qdrm_device_get", "API.Read"},
    {"qdrm_device_set", "API.Write"},
    {"qdrm_certificate", ""},
    {"qdrm_authentication", ""},
    {"qdrm_crash_reports", "API.Read"},
    {"qdrm_logging_sections", "API.Read"},
    {"qdrm_connection_data", "API.Read"},
    {"qdrm_get_usb", "API.Read"},
};

TEST_F(JsonRpc, HasEveryMethodWithTheScopeATokenMustGrant) {
    // A token that grants nothing reaches only the methods that need no scope.
    m_connection.m_tokened = true;
    for (const auto& [method, scope] : kMethods) {
        std::string error;
        const auto* command = m_api.FindCommandHandler(method, error);
        if (scope[0] == '\0') {
            EXPECT_NE(command, nullptr) << method;
            EXPECT_EQ(error, "") << method;
        } else {
            EXPECT_EQ(command, nullptr) << method;
            EXPECT_EQ(error, std::string("You are not authorised to use this method ") + method + " : requires " + scope);
        }
    }
    // Granting a scope opens exactly the methods that need it.
    m_connection.m_scopes = {JWTScopeType("API.Write")};
    for (const auto& [method, scope] : kMethods) {
        std::string error;
        EXPECT_EQ(m_api.FindCommandHandler(method, error) != nullptr,
                  scope[0] == '\0' || std::string(scope) == "API.Write")
            << method;
    }
    EXPECT_EQ(Run(R"({"jsonrpc": "2.0", "method": "qdrm_firmware", "id": 3})"),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,)"
              R"("message":"You are not authorised to use this method qdrm_firmware : requires API.Admin"}})");

    // Without a token every method can be found.
    m_connection.m_tokened = false;
    for (const auto& [method, scope] : kMethods) {
        std::string error;
        EXPECT_NE(m_api.FindCommandHandler(method, error), nullptr) << method;
    }
    std::string error;
    EXPECT_EQ(m_api.FindCommandHandler("qdrm_unknown", error), nullptr);
    EXPECT_EQ(error, "");
}

// The service's OpenAPI description of JSON-RPC names every method, in the requests it
// accepts too, with the scope a token must grant for it.
TEST(JsonRpcDescription, NamesEveryMethodWithItsScope) {
    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, qdrm::test::TempFolder::Read(QDRM_JSONRPC_SCHEMAS)));
    const auto& schemas = document["components"]["schemas"];
    std::set<std::string> requests;
    for (const auto& choice : schemas["Request"]["oneOf"].GetArray())
        requests.insert(std::string(choice["$ref"].GetString()).substr(std::string("#/components/schemas/").size()));
    std::set<std::string> described;
    for (const auto& member : schemas.GetObject())
        if (std::string(member.name.GetString()).starts_with("qdrm_")) described.insert(member.name.GetString());
    std::set<std::string> methods;
    for (const auto& [method, scope] : kMethods) {
        methods.insert(method);
        ASSERT_TRUE(schemas.HasMember(method)) << method;
        const auto& schema = schemas[method];
        EXPECT_STREQ(schema["properties"]["method"]["enum"][0].GetString(), method);
        const std::string text = schema["description"].GetString();
        const std::string says = scope[0] == '\0' ? "No scope needed." : std::string("Scope: ") + scope + ".";
        EXPECT_TRUE(text.ends_with(says)) << method << ": " << text;
    }
    EXPECT_EQ(described, methods);
    EXPECT_EQ(requests, methods);
}

TEST_F(JsonRpc, WritesErrorsWithTheCodesOwnTextOrAFormattedOne) {
    qdrm::json::DocumentCreator document;
    qdrm::json::ValueReference reply(document);
    JsonRpcApi::JsonSetError(reply, qdrm::http::JsonRpcApiErrorCodes::HubLocked);
    EXPECT_EQ(qdrm::json::ToString(document.GetDocument(), false), R"({"error":{"code":-10016,"message":"Hub is locked"}})");
    const std::string longText(1000, 'w');
    JsonRpcApi::JsonSetError(reply, qdrm::http::JsonRpcApiErrorCodes::InvalidParams, "%s : %d", longText.c_str(), 42);
    EXPECT_EQ(qdrm::json::ToString(document.GetDocument(), false),
              R"({"error":{"code":-32602,"message":")" + longText + R"( : 42"}})");
    JsonRpcApi::JsonSetError(reply, static_cast<qdrm::http::JsonRpcApiErrorCodes>(-1), nullptr);
    EXPECT_EQ(qdrm::json::ToString(document.GetDocument(), false), R"({"error":{"code":-1,"message":null}})");
}

TEST_F(JsonRpc, RunsNothingWhileThePoolShutsDown) {
    qdrm::lib::TaskManager::m_shuttingDown.store(true);
    const std::string reply = Run(R"({"jsonrpc": "2.0", "method": "qdrm_apiversion", "id": 9})");
    qdrm::lib::TaskManager::m_shuttingDown.store(false);
    EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":9})");
}

}  // namespace
