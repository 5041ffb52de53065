// The built-in routes of the server's security, served by the network server in this
// program; the certificate store and the organisation file live in a folder of the test.
#include <gtest/gtest.h>

#include <thread>

#include "HttpTestClient.h"
#include "TempFolder.h"
#include "TestKeys.h"
#include "TestServer.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::test::HttpTestClient;
using qdrm::test::Keys;
namespace http = boost::beast::http;

// Each test gets its own folder, and so starts with neither a certificate nor an organisation.
// Requests go through Send over real connections; the hooks of the base fixture (peer, TLS,
// tokens) decide who seems to be asking.
class SecurityRoutes : public qdrm::test::ServerFixture {
protected:
    // The path is set before the base starts the server, so that whatever it reads at its start
    // already comes from the test's folder.
    void SetUp() override {
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        ServerFixture::SetUp();
    }
    // In reverse order: the path stays valid until the base is done. It is static, so left
    // uncleared it would still name this test's folder in the tests after it.
    void TearDown() override {
        ServerFixture::TearDown();
        qdrm::lib::Settings::m_settingsPath.clear();
    }

    struct Answer {
        unsigned status;
        std::string body;  // compact JSON when it is JSON
    };
    // A certificate change replaces the listener: connections not yet accepted are
    // dropped, and new ones refused for a moment. A request is tried again when it got
    // no answer.
    Answer Send(http::verb verb, const std::string& target, const std::string& body = {},
                const std::string& token = {}) {
        auto request = HttpTestClient::Get(target);
        request.method(verb);
        request.body() = body;
        // An empty token sends no Authorization field at all, rather than an empty bearer.
        if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
        std::optional<HttpTestClient::Response> answer;
        // At most 100 attempts with 99 pauses of 20 ms between them, about two seconds of waiting
        // besides the round trips. Any answer ends the loop, also an error status.
        for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // A new client for each attempt, as a dropped connection cannot carry the request
            // again.
            answer = HttpTestClient(m_port).RoundTrip(request);
        }
        // No HTTP answer has status 0, so a comparison of the status fails and the body says why.
        if (!answer) return {0, "<no answer>"};
        rapidjson::Document document;
        // Writing the parsed text again drops white space and the line feed at the end, but keeps
        // the order of the members: the texts expected in the tests depend on that order. A body
        // that does not parse is returned as it came.
        const bool json = qdrm::json::ParseJSONText(document, answer->body());
        return {answer->result_int(), json ? qdrm::json::ToString(document, false) : answer->body()};
    }
    // The detail is inserted as it is, so it must be JSON already: a string brings its own quotes,
    // as in "\"No id specified\"". Nothing is escaped here.
    static std::string Error(const char* code, const char* message, const std::string& detail) {
        return std::string(R"({"error":{"code":")") + code + R"(","message":")" + message + R"(","detail":)" + detail + "}}";
    }
    static std::string CertificateBody(const char* key = "pkcs8.pem") {
        rapidjson::Document body(rapidjson::kObjectType);
        // StringRef copies nothing: both texts must live until the body is written out below,
        // hence the named locals.
        const std::string certificate = Keys::Get().Text("cert.pem"), privateKey = Keys::Get().Text(key);
        body.AddMember("certificate", rapidjson::StringRef(certificate.c_str()), body.GetAllocator());
        body.AddMember("private-key", rapidjson::StringRef(privateKey.c_str()), body.GetAllocator());
        return qdrm::json::ToString(body, false);
    }
    // Every connection comes from another machine over TLS, with tokens the test names.
    void Remote() {
        m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.9"), 4000);
        // Without this, a peer on another machine would get only the page about HTTPS, and no
        // route would be reached.
        m_factory->m_posingAsTls = true;
        // Unless configured, even a known token is refused with 401.
        m_security->m_configured = true;
        m_security->m_tokens["reader"] = {qdrm::http::JWTScopeType("API.Read")};
        m_security->m_tokens["admin"] = {qdrm::http::JWTScopeType("API.Admin")};
    }

    qdrm::test::TempFolder m_folder;
};

TEST_F(SecurityRoutes, ManagesOrganisationsWithTheirOwnFailures) {
    EXPECT_EQ(Send(http::verb::get, "/api/v1/auth").body, "{}");
    // Written while the server runs, and shown by the next request. The two entries have the two
    // forms an organisation can take here: an object, and a bare string.
    m_folder.Write("organisation.json", R"({"org-a": {"secret": "s", "jwks_uri": "u", "id": "org-a"}, "org-b": "v"})");
    // Secrets are never shown; "/auth" is the same route.
    EXPECT_EQ(Send(http::verb::get, "/auth").body,
              R"({"org-a":{"jwks_uri":"u","id":"org-a","secret":"********"},"org-b":"v"})");
    EXPECT_EQ(Send(http::verb::get, "/api/v1/auth?id=org-a").body, R"({"jwks_uri":"u","id":"org-a","secret":"********"})");
    // Asked for by its id, the bare string becomes an object with the string as "jwks_uri"; the
    // list above shows it unchanged.
    EXPECT_EQ(Send(http::verb::get, "/api/v1/auth?id=org-b").body, R"({"jwks_uri":"v"})");
    const Answer missing = Send(http::verb::get, "/api/v1/auth?id=org-x");
    EXPECT_EQ(missing.status, 404u);
    // This failure has a numeric code and no detail, unlike those built by Error.
    EXPECT_EQ(missing.body, R"({"error":{"code":404,"message":"Organization not defined"}})");

    Answer answer = Send(http::verb::post, "/api/v1/auth");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, Error("authentication-save-failed", "Could not store authentication", "\"The document is empty\""));
    // Valid JSON whose id is a number: it fails differently from the empty body above, with 500
    // and the numeric form.
    answer = Send(http::verb::put, "/api/v1/auth", R"({"id": 5})");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, R"({"error":{"code":500,"message":"Unspecified id"}})");

    answer = Send(http::verb::delete_, "/api/v1/auth");
    EXPECT_EQ(answer.body, Error("authentication-delete-failed", "Could not delete authentication", "\"No id specified\""));
    answer = Send(http::verb::delete_, "/api/v1/auth?id=org-x");
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(answer.body, Error("authentication-delete-failed", "Could not delete authentication", "\"id not present (org-x)\""));
    answer = Send(http::verb::delete_, "/auth?id=org-b");
    EXPECT_EQ(answer.body, R"({"result":true})");
    // Only org-b is gone; the failed requests before it changed nothing.
    EXPECT_EQ(Send(http::verb::get, "/auth").body, R"({"org-a":{"jwks_uri":"u","id":"org-a","secret":"********"}})");

    // Verbs and paths the routes do not serve go on to the connection (which serves none).
    EXPECT_EQ(Send(http::verb::patch, "/api/v1/auth").status, 400u);
    EXPECT_EQ(Send(http::verb::get, "/api/v2/auth").status, 404u);
    // Reading is served under the plural name only; the singular one takes changes.
    EXPECT_EQ(Send(http::verb::get, "/api/v1/certificate").status, 404u);
}

TEST_F(SecurityRoutes, StoresReportsAndClearsTheCertificate) {
    Answer answer = Send(http::verb::get, "/api/v1/certificates");
    EXPECT_EQ(answer.status, 400u);
    // Only code and message are compared; the detail is left open.
    EXPECT_NE(answer.body.find(R"("code":"certificate-load-failed","message":"Could not load certificate")"), std::string::npos);
    answer = Send(http::verb::post, "/api/v1/certificate", "");
    EXPECT_EQ(answer.body, Error("invalid-request", "Could not store certificate",
                                 "\"Expecting JSON with 'private-key' and 'certificate' fields\""));
    // This key is refused with the same certificate that is stored below with the default key.
    answer = Send(http::verb::post, "/api/v1/certificate", CertificateBody("ec.pem"));
    EXPECT_EQ(answer.body, Error("certificate-save-failed", "Could not store certificate", "\"Private key content is not valid\""));

    // Registered after the refused requests, so it records the store and the removal only. The
    // vector is declared before the subscription and so outlives it, which the captured reference
    // needs.
    std::vector<bool> announced;
    const auto subscription = qdrm::http::JsonConnectionCertificate::m_onCertificateChanged.Register(
        [&announced](bool set) { announced.push_back(set); });
    answer = Send(http::verb::put, "/certificate", CertificateBody());
    EXPECT_EQ(answer.body, R"({"result":true})");
    answer = Send(http::verb::get, "/api/v1/certificates");
    EXPECT_EQ(answer.status, 200u);
    rapidjson::Document report;
    ASSERT_TRUE(qdrm::json::ParseJSONText(report, answer.body));
    EXPECT_EQ(std::string(report["result"]["certificate"].GetString()), Keys::Get().Text("cert.pem"));
    EXPECT_EQ(std::string(report["result"]["subject"]["CN"].GetString()), "host");
    // The report must not contain the private key stored with the certificate.
    EXPECT_EQ(answer.body.find("PRIVATE KEY"), std::string::npos);

    EXPECT_EQ(Send(http::verb::delete_, "/api/v1/certificate").body, R"({"result":true})");
    // After the removal, reading fails as it did at the start.
    EXPECT_EQ(Send(http::verb::get, "/certificates").status, 400u);
    EXPECT_EQ(announced, (std::vector<bool>{true, false}));
}

TEST_F(SecurityRoutes, LetOnlyAdministratorsFromOtherMachinesChangeSecurity) {
    Remote();
    const std::string refusal = Error("not-authorised", "You are not authorised to use this route", "\"requires API.Admin\"");
    for (const auto& [verb, target] : std::vector<std::pair<http::verb, std::string>>{
             {http::verb::post, "/api/v1/certificate"},
             {http::verb::delete_, "/api/v1/certificate"},
             {http::verb::get, "/api/v1/auth"},
             {http::verb::post, "/api/v1/auth?id=x"},
             {http::verb::delete_, "/api/v1/auth?id=x"}}) {
        // The body is one an administrator can store, so the missing scope alone explains the
        // refusal.
        const Answer answer = Send(verb, target, CertificateBody(), "reader");
        EXPECT_EQ(answer.status, 403u) << target;
        EXPECT_EQ(answer.body, refusal) << target;
    }
    // The refused request must not have written the certificate before it was turned down.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "certificate-unit-tests.cfg"));
    // Reading the certificate, which every client sees anyway, needs no grant.
    EXPECT_EQ(Send(http::verb::get, "/api/v1/certificates", {}, "reader").status, 400u);

    // The same body now succeeds, and the reader's 400 above turns into 200.
    EXPECT_EQ(Send(http::verb::post, "/api/v1/certificate", CertificateBody(), "admin").body, R"({"result":true})");
    EXPECT_EQ(Send(http::verb::get, "/api/v1/certificates", {}, "reader").status, 200u);
    // Still empty: the refused POST stored no organisation.
    EXPECT_EQ(Send(http::verb::get, "/api/v1/auth", {}, "admin").body, "{}");
}

}  // namespace
