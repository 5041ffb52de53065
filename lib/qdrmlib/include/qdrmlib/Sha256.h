#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104), used to derive material for and
// sign protected hub commands. No heap use; safe on any number of threads.
#include <cstddef>
#include <cstdint>

namespace qdrm::lib::sha256 {

inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kBlockSize = 64;

// The 64 round constants.
extern const std::uint32_t K[64];

struct sha256_context {
    std::uint8_t data[kBlockSize];  // the block being filled
    std::uint32_t state[8];
    std::uint32_t bitLength[2];  // total message length in bits: low, then high half
    std::uint32_t dataLength;    // bytes held in `data`
    std::uint32_t schedule[64];
};

// The digest of `length` bytes into `out` (32 bytes). A null `data` hashes the empty
// message; a null `out` writes nothing.
void hash(const void* data, std::uint64_t length, void* out);

// Writes the first min(outLength, 32) bytes of the HMAC-SHA-256 tag to `out` and
// returns that count. A key longer than 64 bytes is replaced by its digest.
std::size_t hmac(const void* key, std::uint64_t keyLength, const void* message, std::uint64_t messageLength, void* out,
                 std::uint64_t outLength);

namespace detail {
// SHA-256 through OpenSSL.
void OpenSslSha256(const void* data, std::size_t length, std::uint8_t* out);
}  // namespace detail

// `out` (a resizable byte container) becomes exactly the 32-byte digest of `in`.
template <typename Out, typename In>
void GetHash(Out& out, const In& in) {
    out.resize(kDigestSize);
    detail::OpenSslSha256(in.data(), in.size(), reinterpret_cast<std::uint8_t*>(out.data()));
}

}  // namespace qdrm::lib::sha256
