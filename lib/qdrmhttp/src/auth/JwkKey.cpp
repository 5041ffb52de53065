/*
 * Turns the text of a key set into one OpenSSL public key and checks RS256 signatures with it.
 * FindKey picks the entry by its key id and hands its two numbers to RsaKey, which decodes them
 * through Number and has OpenSSL assemble the key; VerifyRS256 then takes that key with the signed
 * text. A bad set or key throws jwt_exception, while a signature that does not verify is a plain
 * false. OpenSSL's helper objects sit in unique_ptrs, so a throw half way frees them.
 */
#include "JwkKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::http::jwt {

namespace {

struct BnFree {
    void operator()(BIGNUM* n) const noexcept { ::BN_free(n); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* b) const noexcept { ::OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const noexcept { ::OSSL_PARAM_free(p); }
};
struct PKeyContextFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { ::EVP_PKEY_CTX_free(c); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* c) const noexcept { ::EVP_MD_CTX_free(c); }
};

// The bytes are read as an unsigned big-endian number: "AQAB" decodes to 01 00 01, which is 65537.
// A decoding error is turned into jwt_exception, the type that ValidateJWTHelper catches for its
// second try.
std::unique_ptr<BIGNUM, BnFree> Number(std::string_view base64url) {
    std::string bytes;
    try {
        bytes = base64::Decode(base64url, base64::Alphabet::UrlUnpadded);
    } catch (const base64::parse_error&) {
        throw jwt_exception("JWT: Bad key");
    }
    // No bytes would give the number zero. The upper bound, 2048 bytes or 16384 bits, limits the
    // work a key can cause and keeps the cast to int in range.
    if (bytes.empty() || bytes.size() > 2048) throw jwt_exception("JWT: Bad key");
    std::unique_ptr<BIGNUM, BnFree> n(
        ::BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    if (!n) throw jwt_exception("JWT: Bad key");
    return n;
}

std::string_view Text(const rapidjson::Value& value) { return {value.GetString(), value.GetStringLength()}; }

}  // namespace

PublicKey RsaKey(std::string_view modulus, std::string_view exponent) {
    const auto n = Number(modulus);
    const auto e = Number(exponent);
    // The builder keeps only pointers to n and e, so both must live until OSSL_PARAM_BLD_to_param
    // has copied their values.
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(::OSSL_PARAM_BLD_new());
    if (!build || !::OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !::OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        throw jwt_exception("JWT: Bad key");
    const std::unique_ptr<OSSL_PARAM, ParamFree> params(::OSSL_PARAM_BLD_to_param(build.get()));
    const std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree> context(::EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || ::EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        ::EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !key)
        throw jwt_exception("JWT: Bad key");
    // Ownership of the raw key passes to the caller here.
    return PublicKey(key);
}

PublicKey FindKey(std::string_view keySet, std::string_view keyId) {
    rapidjson::Document document;
    if (!json::ParseJSONText(document, keySet) || !document.IsObject()) throw jwt_exception("JWT: Invalid key set");
    const auto keys = document.FindMember("keys");
    if (keys == document.MemberEnd() || !keys->value.IsArray()) throw jwt_exception("JWT: Invalid key set");
    // The first entry with the wanted id decides: if it is no usable RSA key the search ends with
    // an exception, even if a later entry has the same id.
    for (const auto& key : keys->value.GetArray()) {
        if (!key.IsObject()) continue;
        const auto kid = key.FindMember("kid");
        if (kid == key.MemberEnd() || !kid->value.IsString() || Text(kid->value) != keyId) continue;
        const auto type = key.FindMember("kty");
        const auto n = key.FindMember("n");
        const auto e = key.FindMember("e");
        if (type == key.MemberEnd() || !type->value.IsString() || Text(type->value) != "RSA" || n == key.MemberEnd() ||
            e == key.MemberEnd() || !n->value.IsString() || !e->value.IsString() || n->value.GetStringLength() == 0 ||
            e->value.GetStringLength() == 0)
            throw jwt_exception("Unexpected encryption in JWK");
        // RsaKey itself takes a modulus of fewer bits; the minimum is enforced only here, once
        // OpenSSL can tell the real size.
        PublicKey found = RsaKey(Text(n->value), Text(e->value));
        // A shorter modulus can be factored: its signatures prove nothing.
        if (::EVP_PKEY_get_bits(found.get()) < kMinimumKeyBits) throw jwt_exception("JWT: Key too short");
        return found;
    }
    throw jwt_exception("JWT: No key matching the key id");
}

bool VerifyRS256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
    const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(::EVP_MD_CTX_new());
    if (!context || ::EVP_DigestVerifyInit(context.get(), nullptr, ::EVP_sha256(), nullptr, key) != 1) return false;
    // Compared with 1 because OpenSSL may also return a negative number for an error, which would
    // count as true in a plain test.
    return ::EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace qdrm::http::jwt
