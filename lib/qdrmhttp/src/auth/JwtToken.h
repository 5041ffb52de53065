#pragma once
// A bearer token in its compact form (header.payload.signature, each Base64url without
// padding), decoded, and the checks of its claims. Every failure throws jwt_exception
// with the reason.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http::jwt {

// Claims may be this far past their time.
inline constexpr std::int64_t kLeewaySeconds = 60;

struct Token {
    rapidjson::Document header;
    rapidjson::Document payload;
    // "header.payload" as it came, which the signature covers.
    std::string signedPart;
    std::string signature;
};

Token Decode(std::string_view text);

// Only RS256 is ever accepted; the header's "alg" says which the token claims.
void CheckAlgorithm(const Token& token);
// The header's "kid".
std::string KeyId(const Token& token);
// The "iss" claim; throws when it is missing or no text.
std::string Issuer(const Token& token);
// "aud" (a text or an array of texts) holds `audience` exactly.
bool HasAudience(const Token& token, std::string_view audience);
// Everything after the first "/organizations/" of the issuer.
std::string OrganisationOf(std::string_view issuer);
// "exp" is required and may be at most the leeway past; "nbf" and "iat", when given,
// at most the leeway ahead. Returns the last second the token is accepted.
std::int64_t CheckTimes(const Token& token, std::int64_t now);
// "scp" as a space-separated text or an array of texts; none without "scp".
std::set<JWTScopeType> Scopes(const Token& token);

}  // namespace qdrm::http::jwt
