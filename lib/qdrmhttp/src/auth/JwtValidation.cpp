// Bearer tokens checked against the key set of the organisation that issued them.
#include <ctime>

#include "JwkKey.h"
#include "JwtToken.h"
#include "OrganisationDocuments.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmlib/GUIDManager.h"

namespace qdrm::http {

namespace {

std::string InstallationGUID() {
    auto* guid = lib::GUIDManager::Instance();
    return guid ? guid->GetGUIDString() : std::string();
}

void ValidateJWTHelper(std::set<JWTScopeType>& scopes, std::string_view text) {
    const jwt::Token token = jwt::Decode(text);
    // Decided by us, never by the token: no other algorithm gets near a key.
    jwt::CheckAlgorithm(token);
    const std::string issuer = jwt::Issuer(token);
    const std::string audience = InstallationGUID();
    if (audience.empty() || !jwt::HasAudience(token, audience)) throw jwt_exception("JWT: No matching audience");
    const std::string organisation = jwt::OrganisationOf(issuer);

    std::string keySet, publishedIssuer;
    JsonConnectionCertificate::LoadJWK(keySet, publishedIssuer, organisation);
    const jwt::PublicKey key = jwt::FindKey(keySet, jwt::KeyId(token));
    if (!jwt::VerifyRS256(key.get(), token.signedPart, token.signature)) throw jwt_exception("JWT: Invalid signature");
    if (!publishedIssuer.empty() && publishedIssuer != issuer)
        throw jwt_exception("JWT: Issuer is not the organisation's");
    jwt::CheckTimes(token, static_cast<std::int64_t>(std::time(nullptr)));
    scopes = jwt::Scopes(token);
}

}  // namespace

bool JsonConnectionCertificate::ValidateJWT(std::string& error, std::set<JWTScopeType>& scopes, std::string_view token) {
    try {
        std::set<JWTScopeType> granted;
        ValidateJWTHelper(granted, token);
        scopes = std::move(granted);
        return true;
    } catch (const std::exception& e) {
        error = std::string("Exception during JWT validation : ") + e.what();
        return false;
    }
}

void JsonConnectionCertificate::LoadJWK(std::string& keySet, std::string& issuer, std::string_view id) {
    rapidjson::Document file;
    boost::system::error_code ec;
    if (!cloud::OrganizationConfig::LoadOrganisationFile(file, ec)) throw jwt_exception("No organisations defined");
    const std::string key(id);
    const auto entry = file.IsObject() ? file.FindMember(key.c_str()) : file.MemberEnd();
    if (!file.IsObject() || entry == file.MemberEnd()) throw jwt_exception("No matching organisation: " + key);
    std::string source;
    if (entry->value.IsString()) {
        source = entry->value.GetString();
    } else if (entry->value.IsObject() && entry->value.HasMember("jwks_uri") && entry->value["jwks_uri"].IsString()) {
        source = entry->value["jwks_uri"].GetString();
    } else {
        throw jwt_exception("No matching organisation: " + key);
    }

    const detail::FetchTexts texts{"Bad response from open-id query (%d)", "Empty response from open-id query",
                                   "Invalid open-id content"};
    rapidjson::Document openId;
    detail::FetchDocument(openId, source, texts);
    if (!openId.IsObject() || !openId.HasMember("jwks_uri") || !openId["jwks_uri"].IsString())
        throw jwt_exception("Expected a jwks_uri field");
    if (openId.HasMember("issuer") && openId["issuer"].IsString()) issuer = openId["issuer"].GetString();
    rapidjson::Document keys;
    keySet = detail::FetchDocument(keys, openId["jwks_uri"].GetString(), texts);
}

}  // namespace qdrm::http
