/*
 * Checks how HTTP responses are put together: their standing header fields, the answer to a
 * request's Origin, the tests for local hosts and cross-origin requests, and the ready-made
 * replies. Requests and responses are built in memory, with no server running. The code under test
 * reads process-wide state, so the fixture sets the agent name, version and API port before each
 * test and empties the list of extra host names after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmlib/ApplicationVersion.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

namespace http = boost::beast::http;
using namespace qdrm::http;

std::string HeaderField(const Response& response, std::string_view name) {
    const auto found = response.find(name);
    return found == response.end() ? std::string("<none>") : std::string(found->value());
}

class StandardResponses : public ::testing::Test {
protected:
    void SetUp() override {
        SetProgramAgentName("Quendarium Hub API");
        qdrm::lib::version::ApplicationVersion::SetApplicationVersion({3, 24, 0, 110}, "beta", "test", "3.24.0-beta+110");
        qdrm::lib::Settings::m_apiPort = 43424;
    }
    // The host name test expects "hubs.lab.example" to be refused until it sets the name itself,
    // so a list left by another test would break it.
    void TearDown() override { SetTrustedHostNames({}); }
};

TEST_F(StandardResponses, StartEveryAnswerWithTheSameFieldsInOrder) {
    const Response response = CreateStandardHeader(Status::accepted);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : response) fields.emplace_back(field.name_string(), field.value());
    // Whole lists are compared, so an added, missing or moved field fails too. Without a request
    // there is no origin to answer, hence no Access-Control-Allow-Origin.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Server", "Quendarium Hub API 3.24.0-beta+110"},
        {"Access-Control-Allow-Methods", "OPTIONS,GET,PUT,POST,PATCH,DELETE"},
        {"Access-Control-Allow-Headers",
         "authorization,Content-Type,Access-Control-Allow-Methods,Access-Control-Allow-Headers,"
         "Access-Control-Allow-Origin"},
        {"Access-Control-Max-Age", "30"},
        {"Vary", "Origin"},
        {"Cache-Control", "no-cache,no-store"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Connection", "close"},
    };
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(response.version(), 11);
    EXPECT_EQ(response.result(), Status::accepted);

    // An empty version reads "Not configured"; SetUp sets the usual one again before the next
    // test.
    qdrm::lib::version::ApplicationVersion::SetApplicationVersion({}, "", "", "");
    EXPECT_EQ(HeaderField(CreateStandardHeader(Status::ok), "Server"), "Quendarium Hub API Not configured");
}

TEST_F(StandardResponses, FollowTheRequestsVersionAndKeepAlive) {
    // Beast's version is major times ten plus minor: 10 is HTTP/1.0, which closes unless asked to
    // keep the connection, 11 is HTTP/1.1, which keeps it by default.
    Request old{http::verb::get, "/", 10};
    const Response answer = CreateStandardHeader(old, Status::ok);
    EXPECT_EQ(answer.version(), 10);
    EXPECT_FALSE(answer.keep_alive());
    Request current{http::verb::get, "/", 11};
    EXPECT_TRUE(CreateStandardHeader(current, Status::ok).keep_alive());
}

TEST_F(StandardResponses, AllowOnlyTheServicesOwnOriginsToReadTheAnswer) {
    SetTrustedHostNames({"hubs.lab.example"});
    struct Case {
        const char* origin;
        const char* allowed;
    };
    for (const Case& c : {Case{nullptr, "*"}, Case{"", "*"}, Case{"http://localhost:43424", "http://localhost:43424"},
                          Case{"https://127.0.0.1:43424", "https://127.0.0.1:43424"},
                          Case{"http://[::1]:43424", "http://[::1]:43424"},
                          Case{"http://HUBS.lab.example:43424", "http://HUBS.lab.example:43424"},
                          Case{"http://localhost:3000", "<none>"}, Case{"http://localhost", "<none>"},
                          Case{"https://evil.example", "<none>"}, Case{"http://localhost.evil.example:43424", "<none>"},
                          Case{"null", "<none>"}, Case{"file://", "<none>"}}) {
        SCOPED_TRACE(c.origin ? c.origin : "no Origin");
        Request request{http::verb::get, "/", 11};
        if (c.origin) request.set(http::field::origin, c.origin);
        EXPECT_EQ(HeaderField(CreateStandardHeader(request, Status::ok), "Access-Control-Allow-Origin"), c.allowed);
    }
}

TEST_F(StandardResponses, KnowWhichHostNamesAndSitesAreLocal) {
    for (const char* host : {"localhost", "LocalHost:43424", "127.0.0.1", "127.1.2.3:80", "[::1]:43424", "[::1]"})
        EXPECT_TRUE(IsTrustedHostField(host)) << host;
    for (const char* host : {"evil.example", "evil.example:43424", "localhost.evil.example", "10.0.0.1", "", "[::2]",
                             "localhost:x", "127.0.0.1:99999", "hubs.lab.example"})
        EXPECT_FALSE(IsTrustedHostField(host)) << host;
    SetTrustedHostNames({"hubs.lab.example"});
    EXPECT_TRUE(IsTrustedHostField("hubs.lab.example:43424"));

    // One request is changed step by step, so the order of these lines matters. With neither
    // Sec-Fetch-Site nor Origin it does not count as cross-origin.
    Request request{http::verb::post, "/", 11};
    EXPECT_FALSE(IsCrossOriginRequest(request));
    request.set("Sec-Fetch-Site", "same-origin");
    EXPECT_FALSE(IsCrossOriginRequest(request));
    request.set("Sec-Fetch-Site", "cross-site");
    EXPECT_TRUE(IsCrossOriginRequest(request));
    request.set("Sec-Fetch-Site", "same-site");
    EXPECT_TRUE(IsCrossOriginRequest(request));
    // Otherwise the "same-site" set above would still be there, and the next checks would not show
    // what Origin decides alone.
    request.erase("Sec-Fetch-Site");
    request.set(http::field::origin, "http://localhost:43424");
    EXPECT_FALSE(IsCrossOriginRequest(request));
    request.set(http::field::origin, "http://attacker.example");
    EXPECT_TRUE(IsCrossOriginRequest(request));
    // The service's page at 127.0.0.1 posting to localhost is another site to the browser.
    request.set(http::field::origin, "http://127.0.0.1:43424");
    request.set("Sec-Fetch-Site", "cross-site");
    EXPECT_FALSE(IsCrossOriginRequest(request));
}

TEST_F(StandardResponses, BuildTheCommonAnswers) {
    Request request{http::verb::get, "/x", 11};
    Response notFound = ResponseNotFound(request, "/x");
    EXPECT_EQ(notFound.result(), Status::not_found);
    EXPECT_EQ(notFound.body(), "The resource '/x' was not found.");
    EXPECT_EQ(HeaderField(notFound, "Content-Type"), "text/plain");
    EXPECT_EQ(HeaderField(notFound, "Content-Length"), std::to_string(notFound.body().size()));

    const Response error = ResponseServerError(request, std::runtime_error("boom"));
    EXPECT_EQ(error.result(), Status::internal_server_error);
    EXPECT_EQ(error.body(), "An error occurred: 'boom'");

    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONFileText(document, R"({"a":[1]})"));
    const Response json = ResponseForbidden(request, document);
    EXPECT_EQ(json.result(), Status::forbidden);
    EXPECT_EQ(HeaderField(json, "Content-Type"), "application/json");
    // The document is written with line feeds and two spaces per level, not in compact form.
    EXPECT_EQ(json.body(), "{\n  \"a\": [\n    1\n  ]\n}");

    const Response page = InvalidExternalRequest(request);
    EXPECT_EQ(page.result(), Status::bad_request);
    EXPECT_EQ(HeaderField(page, "Content-Type"), "text/html");
    EXPECT_NE(page.body().find("External connections to the Quendarium Hub API requires HTTPS protocol, an "
                               "appropriate certificate supplied via the /api/v1/certificate endpoint and a valid "
                               "JWKS configuration supplied via the /api/v1/auth endpoint."),
              std::string::npos);
    EXPECT_NE(page.body().find("Please see the reference for guidance</a>"), std::string::npos);
}

}  // namespace
