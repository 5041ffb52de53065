// Bearer tokens and key sets from outside: any bytes decode, or fail with the token
// checks' own exception, never otherwise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/JwkKey.h"
#include "auth/JwtToken.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"

namespace jwt = qdrm::http::jwt;

template <typename Call>
void Expect(Call call) {
    try {
        call();
    } catch (const qdrm::http::jwt_exception&) {
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Expect([&] {
        const jwt::Token token = jwt::Decode(text);
        Expect([&] { jwt::CheckAlgorithm(token); });
        Expect([&] { jwt::KeyId(token); });
        Expect([&] { jwt::OrganisationOf(jwt::Issuer(token)); });
        Expect([&] { jwt::HasAudience(token, "00000000-0000-0000-0000-000000000000"); });
        Expect([&] { jwt::CheckTimes(token, 1700000000); });
        Expect([&] { jwt::Scopes(token); });
    });
    // The same bytes as a key set, and as a modulus and exponent.
    Expect([&] { jwt::FindKey(text, "k"); });
    const std::size_t dot = text.find('.');
    if (dot != std::string_view::npos) Expect([&] { jwt::RsaKey(text.substr(0, dot), text.substr(dot + 1)); });
    return 0;
}
