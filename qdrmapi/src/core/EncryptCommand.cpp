/*
 * Turns a hub command into its protected text form. Key and nonce are derived from the configured
 * pieces around the session id, the command is encrypted with ChaCha20, and an HMAC of the cipher
 * text follows it. Both parts are framed with their lengths, encoded as Base64 and put behind
 * "//".
 */
#include "qdrmapi/core/EncryptCommand.h"

#include <cstdint>

#include "qdrmlib/Base64.h"
#include "qdrmlib/ChaCha20.h"
#include "qdrmlib/Sha256.h"

namespace qdrm::api {

namespace {

// SHA-256 of the three pieces joined.
std::string Derive(std::string_view prefix, std::string_view sessionId, std::string_view suffix) {
    std::string input;
    input.reserve(prefix.size() + sessionId.size() + suffix.size());
    input.append(prefix).append(sessionId).append(suffix);
    std::string digest;
    lib::sha256::GetHash(digest, input);
    return digest;
}

}  // namespace

// Appends to out, with the length low byte first in the long form: 32 bytes get 's' 0x20, 300
// bytes (0x012C) get 'S' 0x2C 0x01.
void AppendKeyedData(std::string& out, std::string_view content) {
    const std::size_t length = content.size();
    if (length <= 0xFF) {
        out += 's';
        out += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        out += 'S';
        out += static_cast<char>(length & 0xFF);
        out += static_cast<char>(length >> 8);
    }
    out.append(content);
}

void EncryptCommand(std::string& out, std::string_view command, std::string_view sessionId,
                    const ProtectedCommandKey& key) {
    const std::string derivedKey = Derive(key.m_keyPrefix, sessionId, key.m_keySuffix);
    std::string nonce = Derive(key.m_noncePrefix, sessionId, key.m_nonceSuffix);
    // ChaCha20 takes a 12-byte nonce here, so the rest of the 32-byte digest is dropped.
    nonce.resize(12);

    std::string cipher;
    lib::encrypt::ChaCha20XOR(reinterpret_cast<const std::uint8_t*>(derivedKey.data()), key.m_initialCounter,
                              reinterpret_cast<const std::uint8_t*>(nonce.data()), command, cipher);
    unsigned char tag[lib::sha256::kDigestSize];
    lib::sha256::hmac(derivedKey.data(), derivedKey.size(), cipher.data(), cipher.size(), tag, sizeof tag);

    std::string payload;
    // The framing takes at most 3 bytes for the cipher and 2 for the 32-byte tag.
    payload.reserve(cipher.size() + 3 + 2 + sizeof tag);
    AppendKeyedData(payload, cipher);
    AppendKeyedData(payload, std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));

    std::string encoded;
    base64::Encode(encoded, payload);
    out = "//" + encoded;
}

// Returns false and leaves out untouched when no key is loaded. The shared pointer keeps the key
// alive if another thread replaces it meanwhile.
bool EncryptCommand(std::string& out, std::string_view command, std::string_view sessionId) {
    const auto key = ProtectedCommandKey::Current();
    if (!key) return false;
    EncryptCommand(out, command, sessionId, *key);
    return true;
}

}  // namespace qdrm::api
