// The hub's side of protected commands: "//" and base64 of two framed items, the
// enciphered command and its HMAC-SHA-256 tag, both keyed from the session id.
#include <cstring>
#include <exception>

#include "HubCommandLine.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/ChaCha20.h"
#include "qdrmlib/Sha256.h"

namespace qdrm::hubsim {

namespace {

// One framed item at `position`: "s" and a length byte, or "S" and two length bytes.
bool ReadItem(std::string_view payload, std::size_t& position, std::string_view& item) {
    // The position moves only when an item is read whole, so a failed read leaves it where it was.
    if (position >= payload.size()) return false;
    std::size_t length = 0;
    std::size_t header = 0;
    // The size test comes before the length byte is read, so a payload that ends in a bare "s" is
    // refused.
    if (payload[position] == 's' && position + 2 <= payload.size()) {
        length = static_cast<unsigned char>(payload[position + 1]);
        header = 2;
    } else if (payload[position] == 'S' && position + 3 <= payload.size()) {
        // The low byte comes first: "S" followed by 0x2C 0x01 announces 300 bytes.
        length = static_cast<unsigned char>(payload[position + 1]) |
                 (static_cast<std::size_t>(static_cast<unsigned char>(payload[position + 2])) << 8);
        header = 3;
    } else {
        return false;
    }
    if (position + header + length > payload.size()) return false;
    // The item is a view into the payload, which must outlive it.
    item = payload.substr(position + header, length);
    position += header + length;
    return true;
}

std::string Digest(const std::string& a, std::string_view session, const std::string& b) {
    std::string input = a;
    input.append(session).append(b);
    std::string digest;
    lib::sha256::GetHash(digest, input);
    return digest;
}

}  // namespace

// Checks run from cheap to costly, and the tag is compared before anything is deciphered, so
// `plain` stays untouched whenever the result is false.
bool DecodeProtected(const ProtectedKey& key, std::string_view sessionId, std::string_view text, std::string& plain) {
    if (!key.IsSet() || text.substr(0, 2) != "//") return false;
    std::string payload;
    try {
        payload = base64::Decode(text.substr(2));
    } catch (const std::exception&) {
        return false;
    }
    std::size_t position = 0;
    std::string_view cipher, tag;
    // Exactly two items must fill the payload: a byte left over after the tag is refused like a
    // missing one. The tag's length is checked here because the comparison below reads a full
    // digest from it.
    if (!ReadItem(payload, position, cipher) || !ReadItem(payload, position, tag) || position != payload.size() ||
        tag.size() != lib::sha256::kDigestSize)
        return false;
    // The session id sits between a secret prefix and suffix, so a command made for one session
    // fails its tag check in another.
    const std::string derivedKey = Digest(key.m_keyPrefix, sessionId, key.m_keySuffix);
    const std::string nonce = Digest(key.m_noncePrefix, sessionId, key.m_nonceSuffix);
    unsigned char expected[lib::sha256::kDigestSize];
    // The tag covers the enciphered bytes, not the plain text, and uses the same derived key as
    // the cipher.
    lib::sha256::hmac(derivedKey.data(), derivedKey.size(), cipher.data(), cipher.size(), expected, sizeof expected);
    if (std::memcmp(expected, tag.data(), sizeof expected) != 0) return false;
    lib::encrypt::ChaCha20XOR(reinterpret_cast<const std::uint8_t*>(derivedKey.data()), key.m_counter,
                              reinterpret_cast<const std::uint8_t*>(nonce.data()), cipher, plain);
    return true;
}

}  // namespace qdrm::hubsim
