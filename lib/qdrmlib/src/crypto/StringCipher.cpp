/*
 * Encrypts and decrypts strings with AES-256-CBC under a key and vector derived from a seed text.
 * Both public functions go through Run, which calls GetKeyIV anew each time, so decryption needs
 * the very seed used to encrypt.
 */
#include "qdrmlib/StringCipher.h"

#include <memory>

#include <gsl/narrow>
#include <openssl/evp.h>

#include "crypto/KeyIV.h"
#include "qdrmlib/CityHash.h"
#include "qdrmlib/HashCombine.h"

namespace qdrm::lib {

namespace detail {

void GetKeyIV(std::string& key, std::string& iv, std::string_view seed) {
    std::uint64_t state = CityHash64(seed);
    key.clear();
    iv.clear();
    for (int i = 0; i < 32; ++i) {
        key.push_back(static_cast<char>(state & 0xFF));
        hash_combine(state, i);
    }
    // The state carries on from the key loop, so the vector depends on all 32 steps before it;
    // changing either count or the order changes the output for existing data.
    for (int j = 0; j < 16; ++j) {
        iv.push_back(static_cast<char>(state & 0xFF));
        hash_combine(state, j);
    }
}

}  // namespace detail

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

bool Run(bool encrypt, std::string& out, std::string_view in, std::string_view seed) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return false;
    std::string key, iv;
    detail::GetKeyIV(key, iv, seed);
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(iv), encrypt ? 1 : 0) != 1)
        return false;
    // OpenSSL takes int lengths; narrow throws when the size does not fit.
    const int inLength = gsl::narrow<int>(in.size());
    // Padding adds 1 to 16 bytes: 20 bytes of text become 32, within the 36 reserved.
    out.resize(encrypt ? in.size() + 16 : in.size() * 2);
    static_cast<void>(gsl::narrow<int>(out.size()));
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), Bytes(out), &written, Bytes(in), inLength) != 1) return false;
    int last = 0;
    // When decrypting, this fails on bad padding or on a length that is not a whole number of
    // blocks.
    if (EVP_CipherFinal_ex(ctx.get(), Bytes(out) + written, &last) != 1) return false;
    out.resize(static_cast<std::size_t>(written + last));
    return true;
}

}  // namespace

bool EncryptString(std::string& out, std::string_view text, std::string_view seed) {
    return Run(true, out, text, seed);
}

bool DecryptString(std::string& out, std::string_view data, std::string_view seed) {
    return Run(false, out, data, seed);
}

}  // namespace qdrm::lib
