#pragma once
// The ChaCha20 stream cipher of RFC 8439 (32-byte key, 32-bit block counter,
// 12-byte nonce). XOR with the key stream: the same call encrypts and decrypts.
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::lib::encrypt {

// `out` = `in` XOR the key stream, for `length` bytes; `in` and `out` may be the same buffer.
void ChaCha20XOR(const std::uint8_t* key, std::uint32_t counter, const std::uint8_t* nonce, const std::uint8_t* in,
                 std::uint8_t* out, std::uint64_t length);

// Text form: `out` takes the length of `in` and receives the result; `in` may be a view
// into `out`.
void ChaCha20XOR(const std::uint8_t* key, std::uint32_t counter, const std::uint8_t* nonce, std::string_view in,
                 std::string& out);

}  // namespace qdrm::lib::encrypt
