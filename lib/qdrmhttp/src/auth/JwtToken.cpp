/*
 * Splits a compact bearer token into its parts and reads the claims out of them. Decode comes
 * first and makes the Token that the other functions read without changing it. None of them checks
 * the signature, so what they return is only what the token says of itself until VerifyRS256 has
 * accepted signedPart. They share no state, and the current time is passed in by the caller.
 */
#include "JwtToken.h"

#include <limits>
#include <vector>

#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::http::jwt {

namespace {

constexpr std::string_view kOrganizations = "/organizations/";

// Decodes and parses one part; `what` names it in the error text. Anything but a JSON object is
// refused, because the claim readers call FindMember, which needs an object.
void ParsePart(rapidjson::Document& document, std::string_view part, const char* what) {
    std::string text;
    try {
        text = base64::Decode(part, base64::Alphabet::UrlUnpadded);
    } catch (const base64::parse_error& e) {
        throw jwt_exception(std::string("JWT: Invalid ") + what + " encoding: " + e.what());
    }
    if (!json::ParseJSONText(document, text) || !document.IsObject())
        throw jwt_exception(std::string("JWT: Invalid ") + what);
}

// A numeric time claim, or false when the claim is absent.
bool TimeClaim(const Token& token, const char* name, std::int64_t& value) {
    const auto found = token.payload.FindMember(name);
    if (found == token.payload.MemberEnd()) return false;
    const rapidjson::Value& claim = found->value;
    // Whole numbers are taken as they are. Others lose their fraction, so 1700000000.9 becomes
    // 1700000000, and must lie within the bounds because converting a double that does not fit the
    // integer is undefined. A time given as text throws.
    if (claim.IsInt64())
        value = claim.GetInt64();
    else if (claim.IsNumber() && claim.GetDouble() > -9e15 && claim.GetDouble() < 9e15)
        value = static_cast<std::int64_t>(claim.GetDouble());
    else
        throw jwt_exception(std::string("JWT: Invalid \"") + name + "\" claim");
    return true;
}

}  // namespace

Token Decode(std::string_view text) {
    const std::size_t first = text.find('.');
    // Without a first dot `second` becomes npos too, so one test covers both cases. "a.b.c" gets
    // through, while "a.b" and "a.b.c.d" are refused.
    const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        throw jwt_exception("JWT: Invalid token format");
    Token token;
    ParsePart(token.header, text.substr(0, first), "header");
    // For "aa.bbb.cc" the dots are at 2 and 6, so the payload starts at 3 and is 6 - 2 - 1 = 3
    // characters long.
    ParsePart(token.payload, text.substr(first + 1, second - first - 1), "payload");
    try {
        token.signature = base64::Decode(text.substr(second + 1), base64::Alphabet::UrlUnpadded);
    } catch (const base64::parse_error& e) {
        throw jwt_exception(std::string("JWT: Invalid signature encoding: ") + e.what());
    }
    // An owned copy of the original characters. Writing the parsed JSON out again could change
    // spacing or order, and the signature would no longer match.
    token.signedPart = text.substr(0, second);
    return token;
}

void CheckAlgorithm(const Token& token) {
    const auto found = token.header.FindMember("alg");
    // The comparison is exact: a missing "alg", "none", "HS256" and "rs256" are all refused.
    if (found == token.header.MemberEnd() || !found->value.IsString() || std::string_view(found->value.GetString()) != "RS256")
        throw jwt_exception("JWT: Only RS256 tokens are accepted");
}

std::string KeyId(const Token& token) {
    const auto found = token.header.FindMember("kid");
    if (found == token.header.MemberEnd() || !found->value.IsString()) throw jwt_exception("JWT: No key id");
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

std::string Issuer(const Token& token) {
    const auto found = token.payload.FindMember("iss");
    if (found == token.payload.MemberEnd() || !found->value.IsString()) throw jwt_exception("JWT: No issuer");
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

// A missing "aud", or one that is neither text nor array, throws; a mere mismatch is false. Array
// items that are not texts are passed over, and an empty array matches nothing.
bool HasAudience(const Token& token, std::string_view audience) {
    const auto found = token.payload.FindMember("aud");
    if (found == token.payload.MemberEnd()) throw jwt_exception("JWT: No audience");
    const rapidjson::Value& aud = found->value;
    auto is = [audience](const rapidjson::Value& value) {
        return value.IsString() && std::string_view(value.GetString(), value.GetStringLength()) == audience;
    };
    if (aud.IsString()) return is(aud);
    if (!aud.IsArray()) throw jwt_exception("JWT: Invalid audience");
    for (const auto& item : aud.GetArray())
        if (is(item)) return true;
    return false;
}

// "x/organizations/42" gives "42". The rest is not cut any further, so "x/organizations/42/v2"
// gives "42/v2", and an issuer that ends with the marker gives an empty id.
std::string OrganisationOf(std::string_view issuer) {
    const std::size_t at = issuer.find(kOrganizations);
    if (at == std::string_view::npos) throw jwt_exception("JWT: Organization not specified");
    return std::string(issuer.substr(at + kOrganizations.size()));
}

std::int64_t CheckTimes(const Token& token, std::int64_t now) {
    std::int64_t expiry = 0, notBefore = 0, issued = 0;
    // A token without an expiry would be good for ever.
    if (!TimeClaim(token, "exp", expiry)) throw jwt_exception("JWT: Token has no expiry");
    // Saturated: an expiry at the end of time is no overflow.
    const std::int64_t validUntil =
        expiry > std::numeric_limits<std::int64_t>::max() - kLeewaySeconds ? std::numeric_limits<std::int64_t>::max()
                                                                          : expiry + kLeewaySeconds;
    // With an expiry of 1000 the limit is 1060: a token is still accepted at 1060 and refused at
    // 1061.
    if (now > validUntil) throw jwt_exception("JWT: Token expired");
    // At a time of 1000 a start of 1060 passes and 1061 does not. TimeClaim comes first in the
    // condition, so an absent claim skips the comparison.
    if (TimeClaim(token, "nbf", notBefore) && notBefore > now + kLeewaySeconds)
        throw jwt_exception("JWT: Token not valid yet");
    if (TimeClaim(token, "iat", issued) && issued > now + kLeewaySeconds)
        throw jwt_exception("JWT: Token issued in the future");
    // The leeway is already included, so whoever keeps this value must not add it again.
    return validUntil;
}

// Without the claim the set is empty, which is no error. One array item that is not a text refuses
// the whole token instead of being dropped.
std::set<JWTScopeType> Scopes(const Token& token) {
    std::set<JWTScopeType> scopes;
    const auto found = token.payload.FindMember("scp");
    if (found == token.payload.MemberEnd()) return scopes;
    const rapidjson::Value& scp = found->value;
    if (scp.IsString()) {
        std::vector<std::string> names;
        tokenise(names, std::string_view(scp.GetString(), scp.GetStringLength()), " ");
        for (const std::string& name : names) scopes.emplace(name);
    } else if (scp.IsArray()) {
        for (const auto& item : scp.GetArray()) {
            if (!item.IsString()) throw jwt_exception("Invalid scope");
            scopes.emplace(std::string_view(item.GetString(), item.GetStringLength()));
        }
    } else {
        throw jwt_exception("Invalid scope");
    }
    return scopes;
}

}  // namespace qdrm::http::jwt
