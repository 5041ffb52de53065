// Cloud access tokens against the test identity provider (tests/support/python/idp.py),
// which also plays the cloud: the client-credentials exchange, authorised requests and
// the start-up check that removes the organisations the cloud rejects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "CapturingAppender.h"
#include "IdentityProvider.h"
#include "NeverConnectingPort.h"
#include "PrivateNetwork.h"
#include "ScriptedHttpServer.h"
#include "TempFolder.h"
#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmhttp/uri/ReadURI.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::http::cloud::AccessToken;
using qdrm::http::cloud::CloudConfiguration;
using qdrm::http::cloud::TokenExchange;
using qdrm::test::CapturingAppender;
using qdrm::test::IdentityProvider;
using qdrm::test::ScriptedHttpServer;
using qdrm::test::TempFolder;
using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

class CloudTokens : public ::testing::Test {
protected:
    void SetUp() override {
        qdrm::lib::Settings::m_settingsPath = m_settings.Path();
        if (!qdrm::lib::GUIDManager::Instance()) qdrm::lib::GUIDManager::CreateOnce("ut-cloud");
        CapturingAppender::Instance().Clear();
    }
    void TearDown() override {
        AccessToken::SetRequestDeadline(10s);
        qdrm::lib::Settings::m_settingsPath.clear();
    }

    void StartProvider(const std::vector<std::string>& ports = {}) {
        m_provider = std::make_unique<IdentityProvider>(m_idp.Path(), ports);
        ASSERT_TRUE(m_provider->Ready()) << m_provider->Output();
    }
    // An organisation entry of the provider's organisation `org` with this secret.
    std::string Entry(const std::string& id, const std::string& secret, const std::string& org = "org-a") const {
        return R"({"id": ")" + id + R"(", "secret": ")" + secret + R"(", "jwks_uri": ")" + m_provider->OpenIdUrl(org, false) +
               R"("})";
    }
    void Organisations(const std::vector<std::pair<std::string, std::string>>& entries) const {
        std::string text = "{";
        for (const auto& [id, entry] : entries) text += (text.size() > 1 ? ", \"" : "\"") + id + "\": " + entry;
        m_settings.Write("organisation.json", text + "}");
    }
    std::set<std::string> OrganisationIds() const {
        rapidjson::Document file;
        EXPECT_TRUE(qdrm::json::ParseJSONText(file, TempFolder::Read(m_settings / "organisation.json")));
        std::set<std::string> ids;
        for (const auto& member : file.GetObject()) ids.insert(member.name.GetString());
        return ids;
    }
    // What the provider was asked, as JSON.
    rapidjson::Document Requests() const {
        rapidjson::Document requests;
        EXPECT_TRUE(qdrm::json::ParseJSONText(requests, qdrm::http::ReadURI(m_provider->Base(false) + "/requests").body));
        return requests;
    }
    AccessToken Token(const std::string& id, std::string_view audience = CloudConfiguration::AUDIENCE_AUTHENTICATION) {
        return TokenExchange(id, audience).GetAccessToken("Organization.Read Hub.Write");
    }

    TempFolder m_settings;
    TempFolder m_idp;
    std::unique_ptr<IdentityProvider> m_provider;
};

TEST_F(CloudTokens, ExchangeTheOrganisationsSecretForATokenOfTheAudience) {
    StartProvider();
    Organisations({{"good", Entry("good", "good")}, {"nested", Entry("nested", "nested")}});
    const AccessToken token = Token("good");
    EXPECT_TRUE(token.IsValid()) << token.m_error;
    EXPECT_EQ(token.m_code, 0);
    EXPECT_EQ(token.m_organisationId, "good");
    EXPECT_EQ(token.m_accessToken, "token-org-a-" + std::string(CloudConfiguration::AUDIENCE_AUTHENTICATION));
    EXPECT_EQ(token.m_baseAddress, m_provider->Base(false));

    const rapidjson::Document requests = Requests();
    ASSERT_EQ(requests.Size(), 1u);
    EXPECT_EQ(qdrm::json::ToString(requests[0]["order"], false),
              R"(["grant_type","client_id","audience","client_secret","scope"])");
    const auto& body = requests[0]["body"];
    EXPECT_STREQ(body["grant_type"].GetString(), "client_credentials");
    EXPECT_EQ(body["client_id"].GetString(), qdrm::lib::GUIDManager::Instance()->GetGUIDString());
    EXPECT_EQ(body["audience"].GetString(), CloudConfiguration::AUDIENCE_AUTHENTICATION);
    EXPECT_STREQ(body["client_secret"].GetString(), "good");
    EXPECT_STREQ(body["scope"].GetString(), "Organization.Read Hub.Write");
    EXPECT_STREQ(requests[0]["contentType"].GetString(), "application/json");

    // A token inside "result" serves as well.
    EXPECT_EQ(Token("nested").m_accessToken, "nested-org-a");
}

TEST_F(CloudTokens, SayWhyThereIsNoTokenAndRemoveAClientTheProviderDoesNotKnow) {
    StartProvider();
    const std::string config = m_provider->OpenIdUrl("org-a", false);
    const std::string endpoint = m_provider->Base(false) + "/organizations/org-a/oauth2/token";
    Organisations({{"no-secret", R"({"id": "no-secret", "jwks_uri": ")" + config + R"("})"},
                   {"invalid", Entry("invalid", "invalid")},
                   {"code7", Entry("code7", "code7")},
                   {"notjson", Entry("notjson", "notjson")},
                   {"notoken", Entry("notoken", "notoken")},
                   {"no-openid", R"({"id": "no-openid", "secret": "good", "jwks_uri": ")" + m_provider->Base(false) +
                                     R"(/status/503"})"},
                   {"in-clear", R"({"id": "in-clear", "secret": "good", "jwks_uri": "http://192.0.2.1/x"})"}});
    struct Case {
        std::string id;
        int code;
        std::string error;
    };
    for (const Case& c : {
             Case{"no-secret", 404, "No organization config"},
             Case{"unknown", 404, "No organization config"},
             Case{"code7", 7, "Could not read token : " + endpoint + " : 400 : "},
             Case{"notjson", 200, "Could not parse token : " + endpoint},
             Case{"notoken", 200, "Could not find access_token in token : " + endpoint},
             Case{"no-openid", 503, "Could not read from jwks_uri : " + m_provider->Base(false) + "/status/503 : 503 : "},
             // The secret never travels in the clear to another machine.
             Case{"in-clear", 0, "Only https addresses are accepted for identity documents: http://192.0.2.1/x"},
             Case{"invalid", 401, "Could not read token : " + endpoint + " : 401 : "},
         }) {
        SCOPED_TRACE(c.id);
        const AccessToken token = Token(c.id);
        EXPECT_FALSE(token.IsValid());
        EXPECT_EQ(token.m_code, c.code);
        EXPECT_EQ(token.m_error.substr(0, c.error.size()), c.error);
        EXPECT_TRUE(token.m_baseAddress.empty());
    }
    // Only the organisations with a secret asked for a token; the client the provider did
    // not know has gone from the file, the others stay.
    std::set<std::string> asked;
    const rapidjson::Document requests = Requests();
    for (const auto& request : requests.GetArray())
        if (request.HasMember("token")) asked.insert(request["body"]["client_secret"].GetString());
    EXPECT_EQ(asked, (std::set<std::string>{"invalid", "code7", "notjson", "notoken"}));
    EXPECT_EQ(OrganisationIds(), (std::set<std::string>{"no-secret", "code7", "notjson", "notoken", "no-openid", "in-clear"}));
}

TEST_F(CloudTokens, SendAuthorisedRequestsAndForgetOrganisationsTheCloudDoesNotKnow) {
    StartProvider();
    Organisations({{"good", Entry("good", "good")}, {"gone", Entry("gone", "good")}});
    const AccessToken token = Token("good", CloudConfiguration::AUDIENCE_HARDWARE);
    ASSERT_TRUE(token.IsValid()) << token.m_error;
    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, R"({"hubs": [1, 2]})"));
    const qdrm::http::HttpResult sent = token.SendRequest(bhttp::verb::patch, "/api/hardware/v1/hubs", document);
    ASSERT_EQ(sent.status, 200) << sent.body;
    rapidjson::Document echo;
    ASSERT_TRUE(qdrm::json::ParseJSONText(echo, sent.body));
    EXPECT_STREQ(echo["method"].GetString(), "PATCH");
    EXPECT_STREQ(echo["path"].GetString(), "/api/hardware/v1/hubs");
    EXPECT_EQ(echo["authorization"].GetString(), "Bearer " + token.m_accessToken);
    EXPECT_STREQ(echo["contentType"].GetString(), "application/json");
    EXPECT_STREQ(echo["accept"].GetString(), "application/json");
    rapidjson::Document body;
    ASSERT_TRUE(qdrm::json::ParseJSONText(body, echo["body"].GetString()));
    EXPECT_EQ(qdrm::json::ToString(body, false), R"({"hubs":[1,2]})");

    // The cloud's "not in the database" removes the organisation, for a JSON request only.
    const AccessToken gone = Token("gone");
    ASSERT_TRUE(gone.IsValid());
    EXPECT_EQ(gone.SendRequest(bhttp::verb::get, "/api/v1/organizations/gone", std::string()).status, 404);
    EXPECT_EQ(OrganisationIds(), (std::set<std::string>{"good", "gone"}));
    rapidjson::Document empty(rapidjson::kObjectType);
    EXPECT_EQ(gone.SendRequest(bhttp::verb::get, "/api/v1/organizations/gone", empty).status, 404);
    EXPECT_EQ(OrganisationIds(), (std::set<std::string>{"good"}));
}

TEST_F(CloudTokens, KeepSecretsAndTokensOutOfTheLog) {
    StartProvider();
    Organisations({{"good", Entry("good", "good")}});
    const AccessToken token = Token("good");
    ASSERT_TRUE(token.IsValid());
    ASSERT_FALSE(CapturingAppender::Instance().Matching("openid-configuration").empty());
    EXPECT_TRUE(CapturingAppender::Instance().Matching("oauth2/token").empty());
    EXPECT_TRUE(CapturingAppender::Instance().Matching("\"good\"").empty());
    EXPECT_TRUE(CapturingAppender::Instance().Matching(token.m_accessToken).empty());
}

TEST_F(CloudTokens, TheStartUpCheckRemovesTheOrganisationsTheCloudRejects) {
    StartProvider();
    Organisations({{"refused", Entry("refused", "invalid")},
                   {"good", Entry("good", "good")},
                   {"gone", Entry("gone", "good")},
                   {"proxied", Entry("proxied", "good")},
                   {"no-secret", R"({"id": "no-secret", "jwks_uri": "x"})"},
                   {"unreachable", R"({"id": "unreachable", "secret": "good", "jwks_uri": ")" + m_provider->Base(false) +
                                       R"(/status/503"})"},
                   {"keys-only", R"({"jwks_uri": "https://idp.example/keys"})"},
                   {"text", R"("https://idp.example/.well-known/openid-configuration")"}});
    qdrm::http::cloud::ValidateCloudConfiguration();
    // Only the cloud's explicit answer removes one: a proxy's bare 404 keeps it.
    EXPECT_EQ(OrganisationIds(), (std::set<std::string>{"good", "proxied", "unreachable", "keys-only", "text"}));
    EXPECT_EQ(CapturingAppender::Instance().Matching("Could not check organisation proxied with the cloud, keeping it : 404").size(),
              1u);
    const auto saved = CapturingAppender::Instance().Matching("Saving organization file");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_NE(saved[0].message.find("(gone, no-secret, refused)"), std::string::npos) << saved[0].message;
    EXPECT_EQ(CapturingAppender::Instance().Matching("Defined organization does not exist").size(), 1u);

    // Entries that only name a key set are left as they are, the file not even rewritten.
    const std::string untouched = R"({"keys-only": {"jwks_uri": "https://idp.example/keys"}, "text": "x"})";
    m_settings.Write("organisation.json", untouched);
    qdrm::http::cloud::ValidateCloudConfiguration();
    EXPECT_EQ(TempFolder::Read(m_settings / "organisation.json"), untouched);
}

// Identity documents, token endpoints and the cloud's organisation records answer the
// start-up check as identity providers, proxies and clouds do when they fail: only the
// token endpoint's own refusal of the secret and the cloud's word that it does not know
// the organisation remove one, each removal said at error level with its answer. A token
// endpoint that moved to another host refuses a request that no longer carries the secret.
// An identity provider that does not answer costs the request deadline, not the client's.
TEST_F(CloudTokens, TheStartUpCheckRemovesAnOrganisationOnlyOnARefusalInTheProvidersOrCloudsOwnWords) {
    const std::string html401 = "<html><head><title>401 Authorization Required</title></head><body></body></html>";
    const std::string unknown = R"({"error": {"code": 404, "message": "Organizations item not found in database"}})";
    struct Case {
        std::string id;
        ScriptedHttpServer::Answer document;  // of its OpenID configuration
        ScriptedHttpServer::Answer token;     // of its token endpoint
        ScriptedHttpServer::Answer record;    // of its record in the cloud
        bool removed;
    };
    const ScriptedHttpServer::Answer found{200, R"({"result": {}})"};
    const ScriptedHttpServer::Answer granted{200, R"({"access_token": "t"})"};
    const ScriptedHttpServer::Answer documented{200, "<token endpoint>"};
    const std::vector<Case> cases = {
        {"document-401", {401, R"({"error": "unauthorized_client"})"}, granted, found, false},
        {"document-403", {403, R"({"error": "forbidden"})"}, granted, found, false},
        {"document-404", {404, "<html>Not Found</html>"}, granted, found, false},
        {"document-500", {500, R"({"error": {"code": 401}})"}, granted, found, false},
        {"document-silent", {0, "", true}, granted, found, false},
        {"token-proxy-401", documented, {401, html401}, found, false},
        {"token-500-code-401", documented, {500, R"({"error": {"code": 401}})"}, found, false},
        {"token-403", documented, {403, R"({"error": "access_denied"})"}, found, false},
        {"token-502", documented, {502, "<html>Bad Gateway</html>"}, found, false},
        {"token-silent", documented, {0, "", true}, found, false},
        {"invalid-client", documented, {401, R"({"error": "invalid_client"})"}, found, true},
        // The provider's policy on the grant, which its administrator may switch back on.
        {"unauthorized-client", documented, {401, R"({"error": "unauthorized_client"})"}, found, false},
        {"record-404", documented, granted, {404, "<html>Not Found</html>"}, false},
        {"record-502", documented, granted, {502, "<html>Bad Gateway</html>"}, false},
        {"record-silent", documented, granted, {0, "", true}, false},
        {"unknown", documented, granted, {404, unknown}, true},
        {"good", documented, granted, found, false},
        // Redirects of the token request, "@here" being this server and "@elsewhere" another
        // (of another port): the secret goes along to the same host only, and a request
        // that left it behind does not get it back by returning.
        {"moved-away", documented, {302, "", false, "@elsewhere/refuse"}, found, false},
        {"moved-away-and-back", documented, {302, "", false, "@elsewhere/back/moved-away-and-back"}, found, false},
        {"moved-here", documented, {302, "", false, "@here/moved-here/moved"}, found, true},
        // Another host's word that it does not know the organisation is not the cloud's.
        {"record-moved-away", documented, granted, {302, "", false, "@elsewhere/unknown"}, false},
    };
    const std::string refusal = R"({"error": "invalid_client"})";
    std::atomic<std::uint16_t> port{0};
    const auto here = [&] { return "http://127.0.0.1:" + std::to_string(port.load()); };
    // "/refuse", "/unknown", and "/back/<id>", which sends the request back to "@here/<id>/moved".
    ScriptedHttpServer elsewhere([&](const std::string& target) {
        if (target == "/unknown") return ScriptedHttpServer::Answer{404, unknown};
        if (target.starts_with("/back/"))
            return ScriptedHttpServer::Answer{302, "", false, here() + "/" + target.substr(6) + "/moved"};
        return ScriptedHttpServer::Answer{401, refusal};
    });
    ASSERT_NE(elsewhere.Port(), 0);
    // Targets "/<id>/openid", "/<id>/token", "/<id>/moved" and "/api/v1/organizations/<id>".
    ScriptedHttpServer server([&](const std::string& target) {
        for (const Case& c : cases) {
            if (target == "/" + c.id + "/openid") {
                if (c.document.body != "<token endpoint>") return c.document;
                return ScriptedHttpServer::Answer{200, R"({"token_endpoint": ")" + here() + "/" + c.id + R"(/token"})"};
            }
            const auto placed = [&](ScriptedHttpServer::Answer answer) {
                if (answer.location.starts_with("@here")) answer.location.replace(0, 5, here());
                if (answer.location.starts_with("@elsewhere"))
                    answer.location.replace(0, 10, "http://127.0.0.1:" + std::to_string(elsewhere.Port()));
                return answer;
            };
            if (target == "/" + c.id + "/token") return placed(c.token);
            if (target == "/" + c.id + "/moved") return ScriptedHttpServer::Answer{401, refusal};
            if (target == "/api/v1/organizations/" + c.id) return placed(c.record);
        }
        return ScriptedHttpServer::Answer{404, "{}"};
    });
    port = server.Port();
    ASSERT_NE(port.load(), 0);
    std::vector<std::pair<std::string, std::string>> entries;
    std::set<std::string> kept;
    for (const Case& c : cases) {
        entries.push_back({c.id, R"({"id": ")" + c.id + R"(", "secret": "s", "jwks_uri": "http://127.0.0.1:)" +
                                     std::to_string(port.load()) + "/" + c.id + R"(/openid"})"});
        if (!c.removed) kept.insert(c.id);
    }
    Organisations(entries);
    // Every answer that is given must come within it, even on a loaded machine where this
    // one-threaded server meets the check's requests one after another: a refusal that
    // came too late would keep its organisation.
    AccessToken::SetRequestDeadline(3s);

    auto check = std::async(std::launch::async, [] { qdrm::http::cloud::ValidateCloudConfiguration(); });
    // Each silent answer costs one deadline, all of them at once; with the client's own
    // five tries of 10 s, the silent identity document alone takes 50 s.
    ASSERT_EQ(check.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(OrganisationIds(), kept);
    std::map<std::string, std::string> removals;
    for (const auto& entry : CapturingAppender::Instance().Matching("from the organisation file"))
        if (entry.type == qdrm::lib::logger::level::Error)
            removals[entry.message.substr(0, entry.message.find(':'))] = entry.message;
    EXPECT_EQ(removals.size(), 3u) << ::testing::PrintToString(removals);
    const std::string keptIn = (m_settings / "organisation.removed.json").string();
    const std::map<std::string, std::string> why{
        {"invalid-client", "the identity provider refused its secret : 401 : " + refusal},
        {"moved-here", "the identity provider refused its secret : 401 : " + refusal},
        {"unknown", "the cloud does not know it : 404 : " + unknown}};
    for (const auto& [id, text] : why)
        EXPECT_NE(removals["Removing organisation " + id + " from the organisation file"].find(
                      text + "; its entry is kept in " + keptIn),
                  std::string::npos)
            << id << ": " << ::testing::PrintToString(removals);

    // Each removed entry is kept whole, for its user alone, ready to be copied back.
    struct stat status {};
    ASSERT_EQ(::stat(keptIn.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    rapidjson::Document records;
    ASSERT_TRUE(qdrm::json::ParseJSONText(records, TempFolder::Read(keptIn)));
    ASSERT_TRUE(records.IsArray());
    std::map<std::string, std::string> entriesKept;
    for (const auto& record : records.GetArray()) {
        EXPECT_EQ(record["why"].GetString(), why.at(record["organisation"].GetString()));
        EXPECT_TRUE(record["removed"].IsString());
        entriesKept[record["organisation"].GetString()] = qdrm::json::ToString(record["entry"], false);
    }
    std::map<std::string, std::string> entriesWritten;
    for (const auto& [id, entry] : entries) {
        rapidjson::Document written;
        ASSERT_TRUE(qdrm::json::ParseJSONText(written, entry));
        if (why.count(id)) entriesWritten[id] = qdrm::json::ToString(written, false);
    }
    EXPECT_EQ(entriesKept, entriesWritten);
}

// The token endpoint that an identity document names is the provider's text: refused for
// its address, it is quoted in the reason that the callers log (and the start-up check
// logs) with its control bytes escaped, never raw.
TEST_F(CloudTokens, ARefusedTokenEndpointIsQuotedEscaped) {
    ScriptedHttpServer documents([](const std::string&) {
        return ScriptedHttpServer::Answer{
            200, R"({"token_endpoint": "\u001b]0;PWNED\u0007\u001b[2J\u009b31mhttps://idp.example/token"})"};
    });
    ASSERT_NE(documents.Port(), 0);
    Organisations({{"evil", R"({"id": "evil", "secret": "s", "jwks_uri": "http://127.0.0.1:)" +
                                std::to_string(documents.Port()) + R"(/openid"})"}});
    const AccessToken token = Token("evil");
    ASSERT_FALSE(token.IsValid());
    EXPECT_NE(token.m_error.find("Only https addresses are accepted for identity documents"), std::string::npos)
        << ::testing::PrintToString(token.m_error);
    for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"})
        EXPECT_EQ(token.m_error.find(raw), std::string::npos) << ::testing::PrintToString(token.m_error);

    const qdrm::test::ScopedLogSection section("http.cloud");
    qdrm::http::cloud::ValidateCloudConfiguration();
    for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"}) {
        const auto found = CapturingAppender::Instance().Matching(raw);
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found.empty() ? "" : found.front().message);
    }
}

// An identity provider that never answers costs its organisation one request deadline
// (the default 10 s) as a whole, and holds up no other organisation's check meanwhile.
TEST_F(CloudTokens, ASilentIdentityProviderCostsOneDeadlineAndHoldsUpNoOtherOrganisation) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::optional<Clock::time_point> healthyAsked;
    std::atomic<int> silentAsked{0};
    std::atomic<std::uint16_t> port{0};
    ScriptedHttpServer server([&](const std::string& target) {
        if (target == "/silent/openid") {
            ++silentAsked;
            return ScriptedHttpServer::Answer{0, "", true};
        }
        if (target == "/healthy/openid") {
            std::lock_guard lock(mutex);
            if (!healthyAsked) healthyAsked = Clock::now();
            return ScriptedHttpServer::Answer{
                200, R"({"token_endpoint": "http://127.0.0.1:)" + std::to_string(port.load()) + R"(/healthy/token"})"};
        }
        if (target == "/healthy/token") return ScriptedHttpServer::Answer{200, R"({"access_token": "t"})"};
        return ScriptedHttpServer::Answer{200, R"({"result": {}})"};
    });
    port = server.Port();
    ASSERT_NE(port.load(), 0);
    const auto entry = [&](const std::string& id) {
        return R"({"id": ")" + id + R"(", "secret": "s", "jwks_uri": "http://127.0.0.1:)" + std::to_string(port.load()) +
               "/" + id + R"(/openid"})";
    };
    // The silent one first in the file.
    Organisations({{"silent", entry("silent")}, {"healthy", entry("healthy")}});
    ASSERT_EQ(AccessToken::RequestDeadline(), 10s);

    const Clock::time_point start = Clock::now();
    auto check = std::async(std::launch::async, [] { qdrm::http::cloud::ValidateCloudConfiguration(); });
    ASSERT_EQ(check.wait_for(10s + 5s), std::future_status::ready) << "more than one deadline for a silent provider";
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(healthyAsked.has_value());
        // Within the deadline and a bit, where five tries in file order took five deadlines.
        EXPECT_LT(*healthyAsked - start, 10s + 2s) << "the healthy organisation waited for the silent one";
    }
    EXPECT_EQ(silentAsked.load(), 1) << "a document that may be on its way is asked for once";
    EXPECT_EQ(OrganisationIds(), (std::set<std::string>{"silent", "healthy"}));
}

// A token endpoint whose connections never complete (its SYNs dropped) costs one request
// deadline: the request that carries the secret is tried once, and its failure says that
// no answer came.
TEST_F(CloudTokens, ATokenEndpointThatNeverConnectsCostsOneDeadline) {
    const qdrm::test::NeverConnectingPort endpoint;
    ASSERT_NE(endpoint.Port(), 0) << "no port whose connections hang could be made";
    ScriptedHttpServer documents([&](const std::string&) {
        return ScriptedHttpServer::Answer{
            200, R"({"token_endpoint": "http://127.0.0.1:)" + std::to_string(endpoint.Port()) + R"(/token"})"};
    });
    ASSERT_NE(documents.Port(), 0);
    Organisations({{"stuck", R"({"id": "stuck", "secret": "s", "jwks_uri": "http://127.0.0.1:)" +
                                 std::to_string(documents.Port()) + R"(/openid"})"}});
    AccessToken::SetRequestDeadline(1s);

    const auto start = std::chrono::steady_clock::now();
    const AccessToken token = Token("stuck");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(token.IsValid());
    EXPECT_TRUE(token.m_unanswered) << token.m_code << " " << token.m_error;
    EXPECT_EQ(CapturingAppender::Instance().Matching("Failed to POST").size(), 1u);
    // One deadline and a bit, where five tries took five.
    EXPECT_LT(took, 1s + 2s);
    EXPECT_EQ(OrganisationIds(), (std::set<std::string>{"stuck"}));
}

TEST(CloudTokenAddresses, RequestsOfALocalTestIdentityServiceGoToThePortOfTheirAudience) {
    using qdrm::http::cloud::TokenExchange;
    const std::string hardware(CloudConfiguration::AUDIENCE_HARDWARE);
    const std::string authentication(CloudConfiguration::AUDIENCE_AUTHENTICATION);
    EXPECT_EQ(TokenExchange::BaseAddress("http://127.0.0.1:7071/o/oauth2/token", hardware), "http://127.0.0.1:7073");
    EXPECT_EQ(TokenExchange::BaseAddress("http://localhost:7071/o/oauth2/token", hardware), "http://localhost:7073");
    EXPECT_EQ(TokenExchange::BaseAddress("http://127.0.0.1:7071/o/oauth2/token", authentication), "http://127.0.0.1:7071");
    EXPECT_EQ(TokenExchange::BaseAddress("http://127.0.0.1:7070/o/oauth2/token", hardware), "http://127.0.0.1:7070");
    EXPECT_EQ(TokenExchange::BaseAddress("https://idp.example:7071/o/oauth2/token", hardware), "https://idp.example:7071");
    EXPECT_EQ(TokenExchange::BaseAddress("https://idp.example/o/oauth2/token", hardware), "https://idp.example");
}

// In a network of the test's own, where the ports of a local test identity service are free.
TEST_F(CloudTokens, AHardwareTokenOfALocalTestIdentityServiceGoesToItsOwnPort) {
    std::string why;
    if (!qdrm::test::EnterPrivateNetwork(why)) GTEST_SKIP() << why;
    StartProvider({"7071", "7073"});
    Organisations({{"good", Entry("good", "good")}});
    const AccessToken hardware = Token("good", CloudConfiguration::AUDIENCE_HARDWARE);
    ASSERT_TRUE(hardware.IsValid()) << hardware.m_error;
    EXPECT_EQ(hardware.m_baseAddress, "http://127.0.0.1:7073");
    const qdrm::http::HttpResult sent = hardware.SendRequest(bhttp::verb::get, "/api/hardware/v1/devices", std::string());
    ASSERT_EQ(sent.status, 200) << sent.body;
    rapidjson::Document echo;
    ASSERT_TRUE(qdrm::json::ParseJSONText(echo, sent.body));
    EXPECT_EQ(echo["port"].GetInt(), 7073);
    EXPECT_EQ(echo["authorization"].GetString(), "Bearer " + hardware.m_accessToken);
    EXPECT_EQ(Token("good").m_baseAddress, "http://127.0.0.1:7071");
}

}  // namespace
