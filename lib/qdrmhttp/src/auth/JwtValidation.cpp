// Bearer tokens checked against the key set of the organisation that issued them.
#include <ctime>

#include "JwkKey.h"
#include "JwtToken.h"
#include "KeySetCache.h"
#include "OrganisationDocuments.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/GUIDManager.h"

namespace qdrm::http {

namespace {

// Empty without a GUID manager, which ValidateJWTHelper takes as a reason to refuse every token.
std::string InstallationGUID() {
    auto* guid = lib::GUIDManager::Instance();
    return guid ? guid->GetGUIDString() : std::string();
}

// The address of the organisation's OpenID document, from the organisation file.
std::string OrganisationSource(std::string_view id) {
    // Looked up for each token before the key cache is asked, so the tokens of a removed
    // organisation stop here even while its keys are still kept.
    rapidjson::Document file;
    boost::system::error_code ec;
    if (!cloud::OrganizationConfig::LoadOrganisationFile(file, ec)) throw jwt_exception("No organisations defined");
    const std::string key(id);
    if (!file.IsObject()) throw jwt_exception("No matching organisation: " + QuotedForLog(key));
    const auto entry = file.FindMember(key.c_str());
    if (entry == file.MemberEnd()) throw jwt_exception("No matching organisation: " + QuotedForLog(key));
    // Both stored forms are understood, the bare address and the object with a "jwks_uri".
    if (entry->value.IsString()) return entry->value.GetString();
    if (entry->value.IsObject() && entry->value.HasMember("jwks_uri") && entry->value["jwks_uri"].IsString())
        return entry->value["jwks_uri"].GetString();
    throw jwt_exception("No matching organisation: " + QuotedForLog(key));
}

// The order matters. Until the signature is verified, the issuer only serves to choose whose key
// to try, and the checks that need no network come before the fetch. Fields of `grant` are set one
// after another and Scopes can still throw, so the caller passes a temporary.
void ValidateJWTHelper(TokenGrant& grant, std::string_view text) {
    const jwt::Token token = jwt::Decode(text);
    // Decided by us, never by the token: no other algorithm gets near a key.
    jwt::CheckAlgorithm(token);
    const std::string issuer = jwt::Issuer(token);
    const std::string audience = InstallationGUID();
    // The empty case is tested first, because an empty audience in a token would otherwise equal
    // an empty GUID.
    if (audience.empty() || !jwt::HasAudience(token, audience)) throw jwt_exception("JWT: No matching audience");
    const std::string organisation = jwt::OrganisationOf(issuer);

    // The address to fetch from comes from the organisation file; the issuer supplies only the id
    // to look up.
    const std::string source = OrganisationSource(organisation);
    const std::string keyId = jwt::KeyId(token);
    detail::KeySet set = detail::KeySetCache::Get(source);
    jwt::PublicKey key;
    try {
        // Any failure of FindKey, not just an unknown id, leads to the second try. The cache may
        // answer that with the same set if it was fetched very recently, so a stream of unknown
        // ids does not become a stream of fetches. A second failure goes to the caller.
        key = jwt::FindKey(set.keys, keyId);
    } catch (const jwt_exception&) {
        // The provider may have begun signing with a key it published after the set was kept.
        set = detail::KeySetCache::Get(source, true);
        key = jwt::FindKey(set.keys, keyId);
    }
    if (!jwt::VerifyRS256(key.get(), token.signedPart, token.signature)) throw jwt_exception("JWT: Invalid signature");
    // OrganisationOf ignores what stands before the marker, so different issuers can lead to the
    // same organisation; this compares the whole text. It is skipped when the provider's document
    // names no issuer.
    if (!set.issuer.empty() && set.issuer != issuer) throw jwt_exception("JWT: Issuer is not the organisation's");
    grant.validUntil = jwt::CheckTimes(token, static_cast<std::int64_t>(std::time(nullptr)));
    grant.scopes = jwt::Scopes(token);
    grant.organisation = organisation;
}

}  // namespace

bool JsonConnectionCertificate::ValidateJWT(std::string& error, TokenGrant& grant, std::string_view token) {
    try {
        // Filled apart from the caller's `grant`, which therefore stays as it was when validation
        // fails.
        TokenGrant granted;
        ValidateJWTHelper(granted, token);
        grant = std::move(granted);
        return true;
    } catch (const std::exception& e) {
        error = std::string("Exception during JWT validation : ") + e.what();
        return false;
    }
}

// Passes on the scopes alone. A caller that must end access when the token runs out needs the
// other overload for validUntil.
bool JsonConnectionCertificate::ValidateJWT(std::string& error, std::set<JWTScopeType>& scopes, std::string_view token) {
    TokenGrant grant;
    if (!ValidateJWT(error, grant, token)) return false;
    scopes = std::move(grant.scopes);
    return true;
}

void JsonConnectionCertificate::LoadJWK(std::string& keySet, std::string& issuer, std::string_view id) {
    // Get returns a copy, so moving the texts out takes nothing from the cache.
    detail::KeySet set = detail::KeySetCache::Get(OrganisationSource(id));
    keySet = std::move(set.keys);
    issuer = std::move(set.issuer);
}

void JsonConnectionCertificate::SetIdentityDocumentTimes(std::chrono::seconds timeToLive,
                                                          std::chrono::seconds renewAfter) {
    detail::KeySetCache::SetTimes(timeToLive, renewAfter);
}

}  // namespace qdrm::http
