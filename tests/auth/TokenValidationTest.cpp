// Bearer tokens made by PyJWT, checked against the key sets of a test identity provider.
#include <gtest/gtest.h>

#include <ctime>

#include "AuthEnvironment.h"
#include "ChildProcess.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"

namespace {

using qdrm::http::JsonConnectionCertificate;
using qdrm::http::JWTScopeType;
using qdrm::test::AuthEnvironment;

// ValidateJWT puts this in front of its reasons. It is a plain character pointer, so it must
// become a std::string before a literal can be added to it.
constexpr const char* kPrefix = "Exception during JWT validation : ";

// Starts each test with org-a configured and no identity documents kept. Claims and Mint build a
// token, Validate runs it through the check, and Fetched tells how often the provider was asked,
// which is how the tests see whether a kept document was used.
class TokenValidation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_env.Provider().Ready()) << m_env.Provider().Output();
        // Nothing kept from the test before.
        JsonConnectionCertificate::SetIdentityDocumentTimes(std::chrono::minutes(5), std::chrono::seconds(30));
        // The extra secret member shows that an entry may hold more than its address without
        // disturbing validation.
        m_env.ResetOrganisations("{\"org-a\": {\"jwks_uri\": \"" + m_env.Provider().OpenIdUrl("org-a") +
                                 "\", \"secret\": \"x\"}}");
    }

    // Claims of a token of org-a for this installation that expires in `expiry` seconds.
    std::string Claims(const std::string& extra = {}, const std::string& issuer = {}, const std::string& audience = {},
                       int expiry = 3600) const {
        // The result is the inside of a JSON object without braces, which Mint adds. The issuer is
        // plain text, but the audience is inserted as raw JSON and needs its own quotes or
        // brackets, so that a list can be passed. An empty argument selects the value that fits
        // org-a and this installation.
        return "\"iss\": \"" + (issuer.empty() ? m_env.Provider().Issuer("org-a") : issuer) + "\", \"aud\": " +
               (audience.empty() ? "\"" + m_env.Guid() + "\"" : audience) + ", \"exp\": " + std::to_string(expiry) +
               (extra.empty() ? "" : ", " + extra);
    }
    // The token idp.py makes of the claims; `relative` names the claims that count from now.
    std::string Mint(const std::string& claims, const std::string& options = {},
                     const std::string& relative = "\"exp\"") const {
        // A caller's `relative` replaces the default, so it must name "exp" again. Otherwise an
        // expiry of 3600 would mean an hour after the epoch and the token would be long expired.
        // The options become members beside the claims, such as "alg", "key" or "kid".
        return m_env.Provider().Mint("{\"claims\": {" + claims + "}, \"relative\": [" + relative + "]" +
                                     (options.empty() ? "" : ", " + options) + "}");
    }
    std::string Token(const std::string& extra = {}) const { return Mint(Claims(extra)); }
    struct Outcome {
        bool valid;
        std::string error;
        std::set<JWTScopeType> scopes;
    };
    static Outcome Validate(const std::string& token) {
        // The set starts with a foreign scope, so a validation that only adds to it would be
        // noticed.
        Outcome outcome{false, {}, {JWTScopeType("left over")}};
        outcome.valid = JsonConnectionCertificate::ValidateJWT(outcome.error, outcome.scopes, token);
        return outcome;
    }
    // How often the provider was asked for this path of an organisation's documents.
    int Fetched(const std::string& path) const {
        rapidjson::Document counts;
        const std::string text = qdrm::test::ChildProcess::OutputOf(
            {"/usr/bin/curl", "-s", "--max-time", "20", m_env.Provider().Base(false) + "/fetches"}, std::chrono::seconds(30));
        // An unreadable answer and a path that was never asked for both count as 0, so a failed
        // query shows up as a wrong number in the caller's comparison.
        if (!qdrm::json::ParseJSONText(counts, text) || !counts.IsObject() || !counts.HasMember(path.c_str())) return 0;
        return counts[path.c_str()].GetInt();
    }
    static std::set<JWTScopeType> Scopes(std::initializer_list<const char*> names) {
        std::set<JWTScopeType> scopes;
        for (const char* name : names) scopes.emplace(name);
        return scopes;
    }

    const AuthEnvironment& m_env = AuthEnvironment::Get();
};

TEST_F(TokenValidation, AcceptsAnRs256TokenOfAConfiguredOrganisationWithItsScopesOnly) {
    // The two blanks between the names must not produce an empty scope.
    Outcome outcome = Validate(Token("\"scp\": \"API.Read  API.Write\""));
    ASSERT_TRUE(outcome.valid) << outcome.error;
    EXPECT_EQ(outcome.scopes, Scopes({"API.Read", "API.Write"}));

    // The audience is a list here, and one matching element is enough. The scopes come as an array
    // instead of one text.
    outcome = Validate(Mint(Claims("\"scp\": [\"API.Admin\"]", {}, "[\"someone else\", \"" + m_env.Guid() + "\"]")));
    ASSERT_TRUE(outcome.valid) << outcome.error;
    EXPECT_EQ(outcome.scopes, Scopes({"API.Admin"}));

    // No "scp": no scopes, whatever the set held before.
    outcome = Validate(Token());
    ASSERT_TRUE(outcome.valid) << outcome.error;
    EXPECT_TRUE(outcome.scopes.empty());

    // Within a minute of its times.
    outcome = Validate(Mint(Claims("\"nbf\": 30, \"iat\": 30"), {}, "\"exp\", \"nbf\", \"iat\""));
    EXPECT_TRUE(outcome.valid) << outcome.error;
    // Expired for 30 seconds, which is inside the allowed minute; the refusals below use 120
    // seconds past expiry and 300 seconds before the start, clearly outside it.
    outcome = Validate(Mint(Claims({}, {}, {}, -30)));
    EXPECT_TRUE(outcome.valid) << outcome.error;
}

TEST_F(TokenValidation, RefusesEveryOtherToken) {
    const std::string guid = AuthEnvironment::Get().Guid();
    std::string upper = guid;
    // std::toupper is undefined for negative values, hence the cast through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string org = m_env.Provider().Issuer("org-a");
    const std::string base = m_env.Provider().Base();
    // Each case departs from a good token in one respect, and the error shows which check stopped
    // it. A token signed with b1 but labelled a1 finds a key and fails on the signature; with b1
    // alone the label matches nothing in org-a's set, so the lookup fails first. The token without
    // expiry goes to the provider directly, because Claims puts in an "exp" every time.
    const struct Case {
        const char* what;
        std::string token;
        std::string error;
    } cases[] = {
        {"expired", Mint(Claims({}, {}, {}, -120)), "JWT: Token expired"},
        {"no expiry", m_env.Provider().Mint("{\"claims\": {\"iss\": \"" + org + "\", \"aud\": \"" + guid + "\"}}"),
         "JWT: Token has no expiry"},
        {"not valid yet", Mint(Claims("\"nbf\": 300"), {}, "\"exp\", \"nbf\""), "JWT: Token not valid yet"},
        {"foreign audience", Mint(Claims({}, {}, "\"another installation\"")), "JWT: No matching audience"},
        {"audience in upper case", Mint(Claims({}, {}, "\"" + upper + "\"")), "JWT: No matching audience"},
        {"HS256 keyed with the public key", Mint(Claims(), "\"alg\": \"HS256-public\""), "JWT: Only RS256 tokens are accepted"},
        {"unsigned", Mint(Claims(), "\"alg\": \"none\""), "JWT: Only RS256 tokens are accepted"},
        {"another organisation", Mint(Claims({}, m_env.Provider().Issuer("org-b")), "\"key\": \"b1\""),
         "No matching organisation: org-b"},
        {"signed by another organisation's key", Mint(Claims(), "\"key\": \"b1\", \"kid\": \"a1\""), "JWT: Invalid signature"},
        {"key of another set", Mint(Claims(), "\"key\": \"b1\""), "JWT: No key matching the key id"},
        {"elliptic-curve key", Mint(Claims(), "\"kid\": \"ec1\""), "Unexpected encryption in JWK"},
        {"issuer naming no organisation", Mint(Claims({}, base + "/tenants/org-a")), "JWT: Organization not specified"},
        {"empty organisation", Mint(Claims({}, base + "/organizations/")), "No matching organisation: "},
        {"organisation with a further segment", Mint(Claims({}, org + "/more")), "No matching organisation: org-a/more"},
        {"issuer the provider does not publish", Mint(Claims({}, "https://elsewhere.example/organizations/org-a")),
         "JWT: Issuer is not the organisation's"},
        {"scope of a number", Token("\"scp\": 5"), "Invalid scope"},
        {"scope array with a number", Token("\"scp\": [\"API.Read\", 5]"), "Invalid scope"},
        {"no token at all", "not.a.token", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Validate(c.token);
        EXPECT_FALSE(outcome.valid);
        // Searching backwards from position 0 can only match at the start, so this tests for the
        // prefix without scanning the rest.
        EXPECT_EQ(outcome.error.rfind(kPrefix, 0), 0u) << outcome.error;
        // An empty error in a case means that only the prefix is fixed and the wording behind it
        // is left open.
        if (!c.error.empty()) {
            EXPECT_EQ(outcome.error, kPrefix + c.error);
        }
    }
}

TEST_F(TokenValidation, NeedsTheOrganisationToBeConfiguredAndReachable) {
    // The same token is used throughout, so each different answer comes from the organisation file
    // alone.
    const std::string token = Token();
    m_env.ResetOrganisations();
    EXPECT_EQ(Validate(token).error, std::string(kPrefix) + "No organisations defined");
    EXPECT_FALSE(JsonConnectionCertificate::HaveJWKSConfig());
    // A file whose top level is no object names no organisation.
    m_env.ResetOrganisations("[1]");
    EXPECT_EQ(Validate(token).error, std::string(kPrefix) + "No matching organisation: org-a");

    // A plain-text entry names the OpenID document too.
    m_env.ResetOrganisations("{\"org-a\": \"" + m_env.Provider().OpenIdUrl("org-a") + "\"}");
    EXPECT_TRUE(JsonConnectionCertificate::HaveJWKSConfig());
    EXPECT_TRUE(Validate(token).valid);

    // A good address was used just before, and its documents are still within their five minutes.
    // They must not answer for org-a once its entry names another address.
    m_env.ResetOrganisations("{\"org-a\": \"" + m_env.Provider().Base() + "/status/503\"}");
    EXPECT_EQ(Validate(token).error, std::string(kPrefix) + "Bad response from open-id query (503)");
    // The OpenID document is readable here and the key set behind it is empty, but the message
    // speaks of the open-id query for both fetches.
    m_env.ResetOrganisations("{\"org-a\": \"" + m_env.Provider().Base() + "/openid-to/empty\"}");
    EXPECT_EQ(Validate(token).error, std::string(kPrefix) + "Empty response from open-id query");
    m_env.ResetOrganisations("{\"org-a\": \"" + m_env.Provider().Base() + "/notjson\"}");
    EXPECT_EQ(Validate(token).error, std::string(kPrefix) + "Invalid open-id content");
    // Identity documents travel over TLS, except on this machine's loopback.
    m_env.ResetOrganisations("{\"org-a\": \"http://192.0.2.1/organizations/org-a/.well-known/openid-configuration\"}");
    EXPECT_EQ(Validate(token).error.rfind(std::string(kPrefix) + "Only https addresses are accepted", 0), 0u);
    m_env.ResetOrganisations("{\"org-a\": \"" + m_env.Provider().OpenIdUrl("org-a", false) + "\"}");
    // The token that was refused under the entries above passes again, so a refusal leaves nothing
    // behind that would block it.
    EXPECT_TRUE(Validate(token).valid);
}

TEST_F(TokenValidation, KeepsTheProvidersDocumentsAndFetchesAgainForAKeyItLacks) {
    const std::string openId = "/organizations/org-a/.well-known/openid-configuration";
    const std::string keys = "/organizations/org-a/jwks";
    // The provider lives as long as the test program and its counts include earlier tests, so only
    // the difference from here on is meaningful.
    const int openIdBefore = Fetched(openId), keysBefore = Fetched(keys);
    ASSERT_TRUE(Validate(Token()).valid);
    ASSERT_TRUE(Validate(Token("\"scp\": \"API.Read\"")).valid);
    // Two different tokens were checked, but each document was fetched once: what is kept belongs
    // to the organisation, not to the token.
    EXPECT_EQ(Fetched(openId), openIdBefore + 1);
    EXPECT_EQ(Fetched(keys), keysBefore + 1);

    // A key the kept set lacks is looked for once more, but not again for a while.
    const std::string unknownKey = Mint(Claims(), "\"key\": \"b1\"");
    EXPECT_EQ(Validate(unknownKey).error, std::string(kPrefix) + "JWT: No key matching the key id");
    // The keys were fetched a moment ago and SetUp set a pause of 30 seconds, so the unknown key
    // is refused from the kept set without a new request.
    EXPECT_EQ(Fetched(keys), keysBefore + 1);
    // Setting the times also drops the kept documents, as SetUp relies on, and a pause of zero
    // allows a new look at once.
    JsonConnectionCertificate::SetIdentityDocumentTimes(std::chrono::minutes(5), std::chrono::seconds(0));
    ASSERT_TRUE(Validate(Token()).valid);
    EXPECT_EQ(Validate(unknownKey).error, std::string(kPrefix) + "JWT: No key matching the key id");
    // Three fetches in all: one for the first token, one for the good token after the kept
    // documents were dropped, and one more for the unknown key.
    EXPECT_EQ(Fetched(keys), keysBefore + 3);
}

TEST_F(TokenValidation, BoundsEveryFetchOfAProvidersDocuments) {
    const std::string base = m_env.Provider().Base();
    m_env.ResetOrganisations("{\"org-slow\": \"" + m_env.Provider().OpenIdUrl("org-slow") + "\", \"org-redirect\": \"" +
                             m_env.Provider().OpenIdUrl("org-redirect") + "\", \"org-huge\": \"" +
                             m_env.Provider().OpenIdUrl("org-huge") + "\"}");
    // The issuer names the organisation, and that selects the entry whose documents are fetched.
    auto tokenOf = [&](const char* organisation) { return Mint(Claims({}, m_env.Provider().Issuer(organisation))); };
    // A provider that does not answer in time: one short try, and its failure answers
    // the checks right after it without asking again.
    const std::string slow = tokenOf("org-slow");
    // A fetch that ran out of time is reported as 503, the same number as for the oversized
    // document at the end.
    EXPECT_EQ(Validate(slow).error, std::string(kPrefix) + "Bad response from open-id query (503)");
    EXPECT_EQ(Validate(slow).error, std::string(kPrefix) + "Bad response from open-id query (503)");
    // Two checks made one request. The count is compared with 1 and not with an earlier value, so
    // no other test may ask for org-slow's document before this one.
    EXPECT_EQ(Fetched("/organizations/org-slow/.well-known/openid-configuration"), 1);
    // A key set that redirects to plain http elsewhere is not followed.
    EXPECT_EQ(Validate(tokenOf("org-redirect")).error, std::string(kPrefix) + "Bad response from open-id query (302)");
    // Nor read past a megabyte.
    EXPECT_EQ(Validate(tokenOf("org-huge")).error, std::string(kPrefix) + "Bad response from open-id query (503)");
}

TEST_F(TokenValidation, RefusesShortAndMislabelledKeys) {
    // This replaces the file written by SetUp, so org-c is the only organisation known here.
    m_env.ResetOrganisations("{\"org-c\": \"" + m_env.Provider().OpenIdUrl("org-c") + "\"}");
    const std::string issuer = m_env.Provider().Issuer("org-c");
    // The issuer and the claims are good in both checks, so the refusal is about the key itself.
    // c1 is found under its id and then refused for its size, while c2 gets the same message as
    // the elliptic-curve key in the refusals above.
    EXPECT_EQ(Validate(Mint(Claims({}, issuer), "\"key\": \"c1\"")).error, std::string(kPrefix) + "JWT: Key too short");
    EXPECT_EQ(Validate(Mint(Claims({}, issuer), "\"key\": \"c2\"")).error,
              std::string(kPrefix) + "Unexpected encryption in JWK");
}

TEST_F(TokenValidation, GrantsUntilTheTokensExpiryWithItsOrganisation) {
    qdrm::http::TokenGrant grant;
    std::string error;
    // Taken before the token is made, so its expiry cannot lie earlier than now + 600 and the
    // lower bound below holds however long the minting takes.
    const std::int64_t now = std::time(nullptr);
    ASSERT_TRUE(JsonConnectionCertificate::ValidateJWT(error, grant, Mint(Claims({}, {}, {}, 600)))) << error;
    // The name comes from the token's issuer and is the id under which the entry is configured.
    EXPECT_EQ(grant.organisation, "org-a");
    // The expiry, with the minute allowed for clocks that differ.
    EXPECT_GE(grant.validUntil, now + 600 + 60);
    // Five seconds are left for making the token. With now at 1000, the grant must end between
    // 1660 and 1665.
    EXPECT_LE(grant.validUntil, now + 600 + 60 + 5);
}

}  // namespace
