// The OpenAPI documents as the running service serves them: every document of the source
// trees under its path with its content type and every placeholder filled, and the whole
// description valid OpenAPI 3 for an outside validator (npm's @apidevtools/swagger-parser
// run by node, installed under the build folder by the test set-up).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "ChildProcess.h"
#include "HttpTestClient.h"
#include "OpenApiValidator.h"
#include "RunningService.h"
#include "qdrmapi/rest/RestRoutes.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::HttpTestClient;
namespace http = boost::beast::http;

// The request paths of the documents under a source folder.
std::set<std::string> DocumentNames(const std::filesystem::path& root) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) names.insert("/" + std::filesystem::relative(entry.path(), root).generic_string());
    return names;
}

std::string Field(const HttpTestClient::Response& response, http::field name) {
    const auto found = response.find(name);
    return found == response.end() ? std::string("<none>") : std::string(found->value());
}

class OpenApiDocuments : public qdrm::test::ApiPort {
protected:
    HttpTestClient::Response Get(const std::string& target) {
        const auto answer = HttpTestClient(m_port).RoundTrip(HttpTestClient::Get(target));
        EXPECT_TRUE(answer) << target;
        return answer.value_or(HttpTestClient::Response{});
    }
};

TEST_F(OpenApiDocuments, EveryDocumentAnswersWithItsTypeAndEveryPlaceholderFilled) {
    std::set<std::string> names = DocumentNames(QDRM_COMMON_DOCUMENTS);
    const std::set<std::string> program = DocumentNames(QDRM_API_DOCUMENTS);
    names.insert(program.begin(), program.end());
    for (const char* asset : {"/swagger/swagger-ui-bundle.js", "/swagger/swagger-ui.css", "/swagger/pako.min.js"})
        if (Get(asset).result() == http::status::ok) names.insert(asset);

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto answer = Get(name);
        EXPECT_EQ(answer.result(), http::status::ok);
        EXPECT_EQ(Field(answer, http::field::cache_control), "no-cache, no-store");
        const std::string type = Field(answer, http::field::content_type);
        const std::string& body = answer.body();
        if (name.ends_with(".json")) {
            EXPECT_EQ(type, "application/json");
            rapidjson::Document document;
            EXPECT_TRUE(qdrm::json::ParseJSONText(document, body));
        } else if (name.ends_with(".html")) {
            EXPECT_EQ(type, "text/html");
        } else if (name.ends_with(".css")) {
            EXPECT_EQ(type, "text/css");
        } else {
            EXPECT_EQ(type, "application/javascript");
        }
        // No placeholder of the service's is left unfilled (the scripts are not ours).
        if (!name.starts_with("/swagger/")) { EXPECT_EQ(body.find("${"), std::string::npos); }
    }
    for (const char* alias : {"/swagger", "/api/v1/swagger", "/help", "/api/v1/help"}) {
        const auto page = Get(alias);
        EXPECT_EQ(Field(page, http::field::content_type), "text/html") << alias;
        EXPECT_EQ(page.body(), Get("/swagger.html").body()) << alias;
    }

    rapidjson::Document root;
    ASSERT_TRUE(qdrm::json::ParseJSONText(root, Get("/openapi.json").body()));
    EXPECT_EQ(root["servers"][0]["url"].GetString(), "http://localhost:" + std::to_string(m_port));
    EXPECT_STREQ(root["info"]["title"].GetString(), "Quendarium Hub API - Web API");
    EXPECT_STREQ(root["info"]["version"].GetString(), "3.24.0-beta+110");
    std::vector<std::string> tags;
    for (const auto& tag : root["tags"].GetArray()) tags.emplace_back(tag["name"].GetString());
    EXPECT_EQ(tags, (std::vector<std::string>{"Authentication", "Certificate", "Devices", "Hubs", "Ports", "Firmware",
                                               "Endpoints", "Utility", "Apple Devices", "JSON-RPC"}));
    // The auth and certificate routes and every route of the API, each referring to a document served.
    EXPECT_EQ(root["paths"].MemberCount(), 36u);
    for (const auto& path : root["paths"].GetObject()) {
        const std::string document = std::string("/") + path.value["$ref"].GetString();
        EXPECT_EQ(names.count(document), 1u) << path.name.GetString() << " refers to " << document;
    }
}

// The routes the transport answers itself, with their verbs: organisations, the
// server certificate and JSON-RPC in the target.
const std::set<std::string> kBuiltInRoutes = {"post /api/v1/auth",        "get /api/v1/auth",
                                              "delete /api/v1/auth",      "post /api/v1/certificate",
                                              "delete /api/v1/certificate", "get /api/v1/certificates",
                                              "get /"};

// Every route of the service's REST table, as "verb /path"; the icon is no API route.
std::set<std::string> RestRoutes() {
    std::set<std::string> routes;
    for (const qdrm::api::RestRouteName& route : qdrm::api::ListRestRoutes()) {
        if (route.key == "/favicon.ico") continue;
        std::string verb = route.verb;
        for (char& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        routes.insert(verb + " " + (route.key.starts_with("/") ? route.key : "/" + route.key));
    }
    return routes;
}

// The path with each parameter filled by a word.
std::string Filled(std::string path) {
    for (std::size_t open = path.find('{'); open != std::string::npos; open = path.find('{')) {
        const std::size_t close = path.find('}', open);
        const std::string name = path.substr(open + 1, close - open - 1);
        path.replace(open, close - open + 1, name == "portId" ? "1" : "NOPE");
    }
    return path;
}

TEST_F(OpenApiDocuments, DescribeEveryRouteOfTheService) {
    const std::set<std::string> kVerbs = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
    rapidjson::Document root;
    ASSERT_TRUE(qdrm::json::ParseJSONText(root, Get("/openapi.json").body()));
    std::set<std::string> described;
    for (const auto& path : root["paths"].GetObject()) {
        rapidjson::Document item;
        ASSERT_TRUE(qdrm::json::ParseJSONText(item, Get(std::string("/") + path.value["$ref"].GetString()).body()));
        for (const auto& operation : item.GetObject()) {
            const std::string verb = operation.name.GetString();
            if (!kVerbs.count(verb)) continue;  // "parameters", "summary", extensions
            described.insert(verb + " " + path.name.GetString());
            EXPECT_TRUE(operation.value.HasMember("operationId")) << verb << " " << path.name.GetString();
        }
    }
    std::set<std::string> routes = RestRoutes();
    routes.insert(kBuiltInRoutes.begin(), kBuiltInRoutes.end());
    EXPECT_EQ(described, routes);

    // Each documented route answers (the stop of the service and the restart of its
    // listener aside): its own reply, an error of its own included, never the
    // connection's "Resource not found".
    for (const std::string& route : described) {
        const std::size_t space = route.find(' ');
        const std::string verb = route.substr(0, space), path = route.substr(space + 1);
        if (path.ends_with("/exit") || route == "delete /api/v1/certificate") continue;
        // The root answers JSON-RPC in its target.
        const std::string jsonRpc =
            "/?jsonrpc=%7B%22jsonrpc%22%3A%222.0%22%2C%22id%22%3A1%2C%22method%22%3A%22qdrm_apiversion%22%7D";
        auto request = HttpTestClient::Get(path == "/" ? jsonRpc : Filled(path));
        request.method_string(verb == "get" ? "GET" : verb == "post" ? "POST" : "DELETE");
        request.set(http::field::accept, "application/json");
        const auto answer = HttpTestClient(m_port).RoundTrip(request);
        ASSERT_TRUE(answer) << route;
        EXPECT_EQ(answer->body().find("Resource not found"), std::string::npos) << route << ": " << answer->body();
    }
}

TEST_F(OpenApiDocuments, TheDescriptionIsValidOpenApiForAnOutsideValidator) {
    const std::filesystem::path validator = QDRM_OPENAPI_VALIDATOR;
    if (!qdrm::test::HaveOpenApiValidator(validator))
        GTEST_SKIP() << "The OpenAPI validator is not installed in " << validator << " (no npm registry at test set-up)";
    const auto report = qdrm::test::ValidateOpenApi(validator, "http://127.0.0.1:" + std::to_string(m_port));
    ASSERT_TRUE(report.valid) << report.output;
    EXPECT_EQ(report.status, 0);

    // Every JSON document but the editor's settings is part of the description the
    // validator read, and so was validated too.
    std::set<std::string> expected;
    for (const auto* folder : {QDRM_COMMON_DOCUMENTS, QDRM_API_DOCUMENTS})
        for (const std::string& name : DocumentNames(folder))
            if (name.ends_with(".json") && name != "/.vscode/settings.json") expected.insert(name);
    EXPECT_EQ(report.files, expected);
}

}  // namespace
