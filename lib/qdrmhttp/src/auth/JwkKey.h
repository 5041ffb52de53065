#pragma once
// RSA public keys of a key set (JWKS) and RS256 signatures.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace qdrm::http::jwt {

struct PKeyFree {
    void operator()(EVP_PKEY* key) const noexcept { ::EVP_PKEY_free(key); }
};
using PublicKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// RSA keys shorter than this are refused.
inline constexpr int kMinimumKeyBits = 2048;

// The key of the set whose "kid" is `keyId`, an RSA key ("kty") of at least
// kMinimumKeyBits from its "n" and "e"; throws jwt_exception.
PublicKey FindKey(std::string_view keySet, std::string_view keyId);
// The RSA key of a modulus and an exponent in unpadded Base64url; throws "JWT: Bad key".
PublicKey RsaKey(std::string_view modulus, std::string_view exponent);
// RSASSA-PKCS1-v1_5 with SHA-256 over `data`.
bool VerifyRS256(EVP_PKEY* key, std::string_view data, std::string_view signature);

}  // namespace qdrm::http::jwt
