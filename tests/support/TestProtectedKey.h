#pragma once
// The key pieces of protected hub commands that the tests, the simulated hub and the
// outside checks share: made up for the tests, known to no hub.
#include <cstdint>
#include <string>

namespace qdrm::test {

struct TestKeyPieces {
    const char* m_keyPrefix = "k7Q";
    const char* m_keySuffix = "x2";
    const char* m_noncePrefix = "N0n";
    const char* m_nonceSuffix = "e5";
    std::uint32_t m_initialCounter = 3;

    // The key pieces file as the service reads it.
    std::string FileText() const {
        return std::string("{\"key-prefix\": \"") + m_keyPrefix + "\", \"key-suffix\": \"" + m_keySuffix +
               "\", \"nonce-prefix\": \"" + m_noncePrefix + "\", \"nonce-suffix\": \"" + m_nonceSuffix +
               "\", \"initial-counter\": " + std::to_string(m_initialCounter) + "}";
    }
};

}  // namespace qdrm::test
