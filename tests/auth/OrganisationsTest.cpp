// The organisations whose tokens are accepted, added only after their documents were fetched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "AuthEnvironment.h"
#include "FailureText.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/server/HttpException.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::test::FailureOf;
using qdrm::http::JsonConnectionCertificate;
using qdrm::test::AuthEnvironment;

// Starts each test without an organisation file and records the announced changes, so a test can
// compare what was stored with what was announced, in order.
class Organisations : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_env.Provider().Ready()) << m_env.Provider().Output();
        m_env.ResetOrganisations();
        m_subscription = JsonConnectionCertificate::m_onAuthorizationChanged.Register(
            [this](const std::string& id, bool added) { m_announced.push_back(id + (added ? " added" : " removed")); });
    }

    static rapidjson::Document Json(const std::string& text) {
        rapidjson::Document document;
        qdrm::json::ParseJSONText(document, text);
        return document;
    }
    // Parsing and writing again removes differences in white space, but the order of the members
    // still counts in the comparisons.
    std::string Stored() const { return Compact(qdrm::test::TempFolder::Read(m_env.OrganisationFile())); }
    static std::string Compact(const std::string& text) { return qdrm::json::ToString(Json(text), false); }
    // The source is JSON text, so an address needs its own quotes inside the string while an
    // object is passed as it is.
    static void Add(const std::string& id, const std::string& source) {
        JsonConnectionCertificate::AddJWKOrganisation(id, Json(source));
    }

    // The environment is shared by the whole test program, so a file left by one test would reach
    // the next without the reset in SetUp.
    const AuthEnvironment& m_env = AuthEnvironment::Get();
    std::vector<std::string> m_announced;
    // Declared after m_announced and therefore destroyed before it, as the callback writes to that
    // list.
    std::shared_ptr<qdrm::lib::CallbackHandleImplBase> m_subscription;
};

TEST_F(Organisations, AddsAFetchedSourceReplacingTheWholeEntry) {
    const std::string openId = m_env.Provider().OpenIdUrl("org-a");
    // The old entry has a secret that must be gone afterwards, and org-b is there to show that
    // other entries survive.
    m_env.ResetOrganisations(R"({"org-a": {"jwks_uri": "old", "secret": "s"}, "org-b": "kept"})");
    Add("org-a", "\"" + openId + "\"");
    // The new entry stands behind org-b: the old one is taken out and the new one added at the
    // end, not changed in place.
    EXPECT_EQ(Stored(), R"({"org-b":"kept","org-a":{"jwks_uri":")" + openId + "\"}}");
    struct stat status {};
    ASSERT_EQ(::stat(m_env.OrganisationFile().c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so 0600 means read and
    // write for the owner and nothing else. Entries can hold a secret.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // An object names its OpenID document too, and may carry its own id.
    Add("ignored", R"({"id": "org-c", "jwks_uri": ")" + openId + R"(", "secret": "t"})");
    rapidjson::Document entry;
    // The id inside the object wins over the "ignored" argument, so the entry is found as org-c.
    ASSERT_TRUE(JsonConnectionCertificate::GetJWKOrganisation(entry, "org-c"));
    EXPECT_EQ(qdrm::json::ToString(entry, false), R"({"id":"org-c","jwks_uri":")" + openId + R"(","secret":"t"})");
    // An entry stored as plain text is handed out as an object with jwks_uri, so callers deal with
    // one shape.
    ASSERT_TRUE(JsonConnectionCertificate::GetJWKOrganisation(entry, "org-b"));
    EXPECT_EQ(qdrm::json::ToString(entry, false), R"({"jwks_uri":"kept"})");
    EXPECT_EQ(m_announced, (std::vector<std::string>{"org-a added", "org-c added"}));
}

TEST_F(Organisations, RefusesASourceWhoseDocumentsAreNotRight) {
    const std::string base = m_env.Provider().Base();
    // In the openid-to cases the first document can be read and the key set it leads to is what
    // fails, hence the different wording of their errors.
    const struct Case {
        std::string source;
        std::string error;
    } cases[] = {
        {"\"" + base + "/status/404\"", "Invalid open-id URI (404)"},
        {"\"" + base + "/empty\"", "Invalid open-id URI (empty response)"},
        {"\"" + base + "/notjson\"", "Invalid open-id URI (invalid json)"},
        {"\"" + base + "/nokeys\"", "Expected a jwks_uri field"},
        {"\"" + base + "/openid-to/missing\"", "Invalid JWKS URI (404)"},
        {"\"" + base + "/openid-to/nokeys\"", "Invalid JWKS URI (missing keys)"},
        {"\"" + base + "/openid-to/keysobject\"", "Invalid JWKS URI (keys is not array)"},
        {R"({"uri": "x"})", "Expected a jwks_uri field"},
        {R"({"jwks_uri": ")" + base + R"(/empty"})", "Invalid JWKS URI (empty response)"},
        {"5", "Expected either a JSON object with jwks_uri field, or a URI to point to the same"},
        {"\"http://192.0.2.1/organizations/org-a/.well-known/openid-configuration\"",
         "Only https addresses are accepted for identity documents: "
         "http://192.0.2.1/organizations/org-a/.well-known/openid-configuration"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { Add("org-a", c.source); }), c.error) << c.source;
    }
    // SetUp removed the file, so its absence proves that no refused source was written, not even
    // partly.
    EXPECT_FALSE(std::filesystem::exists(m_env.OrganisationFile()));
    // The address is a good one here, so the empty id alone causes the refusal.
    EXPECT_EQ(FailureOf([&] { Add("", "\"" + m_env.Provider().OpenIdUrl("org-a") + "\""); }), "No organisation id specified");
    // Plain http is for this machine's loopback.
    Add("org-a", "\"" + m_env.Provider().OpenIdUrl("org-a", false) + "\"");
    // The refusals above must not have announced anything: listeners hear only of the one source
    // that was stored.
    EXPECT_EQ(m_announced, std::vector<std::string>{"org-a added"});
}

TEST_F(Organisations, RemovesAndReadsEntriesWithTheirOwnFailures) {
    EXPECT_EQ(FailureOf([] { JsonConnectionCertificate::RemoveJWKOrganisation("org-a"); }), "No organisations to remove");
    rapidjson::Document entry;
    // FailureOf compares only the text, so the exception is caught by type here to check its
    // status too. ADD_FAILURE reports a call that returns without throwing.
    try {
        JsonConnectionCertificate::GetJWKOrganisation(entry, "org-a");
        ADD_FAILURE() << "no organisation file, yet an entry";
    } catch (const qdrm::http::http_exception& e) {
        EXPECT_EQ(e.Status(), 404u);
        EXPECT_STREQ(e.what(), "No organisations defined");
    }

    m_env.ResetOrganisations(R"({"org-a": {"jwks_uri": "a"}, "org-b": 7})");
    EXPECT_EQ(FailureOf([] { JsonConnectionCertificate::RemoveJWKOrganisation("org-x"); }), "id not present (org-x)");
    // org-x is absent and org-b is a number, neither text nor object; a reader gets the same 404
    // for both.
    for (const char* id : {"org-x", "org-b"}) {
        try {
            JsonConnectionCertificate::GetJWKOrganisation(entry, id);
            ADD_FAILURE() << id;
        } catch (const qdrm::http::http_exception& e) {
            EXPECT_EQ(e.Status(), 404u);
            EXPECT_STREQ(e.what(), "Organization not defined");
        }
    }
    JsonConnectionCertificate::RemoveJWKOrganisation("org-a");
    // Removal leaves the other entries as they are, even the number that cannot be used as an
    // organisation.
    EXPECT_EQ(Stored(), R"({"org-b":7})");
    // The server closes the organisation's connections on this.
    EXPECT_EQ(m_announced, std::vector<std::string>{"org-a removed"});

    // A file whose top level is no object names no organisation.
    m_env.ResetOrganisations("[1]");
    try {
        JsonConnectionCertificate::GetJWKOrganisation(entry, "org-b");
        ADD_FAILURE() << "an entry from a list";
    } catch (const qdrm::http::http_exception& e) {
        EXPECT_EQ(e.Status(), 404u);
        // The file exists this time, so the text differs from the "No organisations defined" given
        // when there is none.
        EXPECT_STREQ(e.what(), "Organization not defined");
    }
}

}  // namespace
