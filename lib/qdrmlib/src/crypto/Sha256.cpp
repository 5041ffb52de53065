/*
 * Computes SHA-256 and HMAC-SHA-256 over buffers in memory, and offers a one-shot digest through
 * OpenSSL beside them. The local path runs Init, then Update any number of times, then Final, all
 * on one sha256_context that holds the chaining state, the partly filled block and the bit count.
 * Update and Final pass each filled block to Compress. hash wraps that sequence, and hmac runs it
 * twice, feeding the inner digest to the outer pass.
 */
#include "qdrmlib/Sha256.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

namespace qdrm::lib::sha256 {

// The SHA-256 round constants; Compress adds K[i] in round i.
const std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds the 64 bytes in ctx.data into ctx.state. It touches neither dataLength nor bitLength, so
// the callers keep those in step.
void Compress(sha256_context& ctx) {
    std::uint32_t* w = ctx.schedule;
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<std::uint32_t>(ctx.data[4 * i]) << 24 | static_cast<std::uint32_t>(ctx.data[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(ctx.data[4 * i + 2]) << 8 | ctx.data[4 * i + 3];
    // Each further word mixes four earlier ones, the nearest two back, so the schedule must be
    // filled in ascending order.
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = ctx.state[0], b = ctx.state[1], c = ctx.state[2], d = ctx.state[3];
    std::uint32_t e = ctx.state[4], f = ctx.state[5], g = ctx.state[6], h = ctx.state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choose + K[i] + w[i];
        const std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        // Shifted from h upwards so that each register takes its neighbour's old value; e needs d
        // before d is overwritten, and a comes last.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the previous state, not stored over it, which chains the
    // blocks together.
    ctx.state[0] += a;
    ctx.state[1] += b;
    ctx.state[2] += c;
    ctx.state[3] += d;
    ctx.state[4] += e;
    ctx.state[5] += f;
    ctx.state[6] += g;
    ctx.state[7] += h;
}

void Init(sha256_context& ctx) {
    static constexpr std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx.state, initial, sizeof initial);
    ctx.bitLength[0] = ctx.bitLength[1] = 0;
    ctx.dataLength = 0;
}

// bitLength is a 64-bit count in two words, low word first. A sum smaller than before means the
// low word wrapped: 0xFFFFFE00 + 512 gives 0, and the high word takes the carry.
void AddBits(sha256_context& ctx, std::uint32_t bits) {
    const std::uint32_t before = ctx.bitLength[0];
    ctx.bitLength[0] += bits;
    if (ctx.bitLength[0] < before) ++ctx.bitLength[1];
}

void Update(sha256_context& ctx, const std::uint8_t* data, std::uint64_t length) {
    for (std::uint64_t i = 0; i < length; ++i) {
        ctx.data[ctx.dataLength++] = data[i];
        // A full block is compressed at once, so dataLength is below kBlockSize whenever Update
        // returns and Final has room for its 0x80 byte.
        if (ctx.dataLength == kBlockSize) {
            Compress(ctx);
            AddBits(ctx, 512);
            ctx.dataLength = 0;
        }
    }
}

void Final(sha256_context& ctx, std::uint8_t* out) {
    std::uint32_t held = ctx.dataLength;
    // Counts the message bytes still held, before padding is added, because padding is not part of
    // the length.
    AddBits(ctx, held * 8);
    ctx.data[held++] = 0x80;
    // The last 8 bytes are kept for the length. With 55 bytes held, 0x80 brings it to 56 and one
    // block is enough; with 56 it becomes 57, so this block is zero-filled and compressed and the
    // length goes into another.
    if (held > 56) {
        std::memset(ctx.data + held, 0, kBlockSize - held);
        Compress(ctx);
        held = 0;
    }
    std::memset(ctx.data + held, 0, 56 - held);
    for (int i = 0; i < 4; ++i) {
        // Big-endian with the high word first: a 3-byte message has 24 bits, which leaves 0x18 in
        // data[63] and zeros in data[56] to data[62].
        ctx.data[56 + i] = static_cast<std::uint8_t>(ctx.bitLength[1] >> (24 - 8 * i));
        ctx.data[60 + i] = static_cast<std::uint8_t>(ctx.bitLength[0] >> (24 - 8 * i));
    }
    Compress(ctx);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(ctx.state[i] >> (24 - 8 * j));
}

}  // namespace

void hash(const void* data, std::uint64_t length, void* out) {
    sha256_context ctx;
    Init(ctx);
    // Null data hashes as the empty message, whatever length says.
    if (data) Update(ctx, static_cast<const std::uint8_t*>(data), length);
    std::uint8_t digest[kDigestSize];
    Final(ctx, digest);
    if (out) std::memcpy(out, digest, kDigestSize);
}

std::size_t hmac(const void* key, std::uint64_t keyLength, const void* message, std::uint64_t messageLength, void* out,
                 std::uint64_t outLength) {
    // Zero-filled, because a key shorter than the block must be padded with zeros. A key over 64
    // bytes is replaced by its 32-byte digest; one of exactly 64 is used as it is.
    std::uint8_t block[kBlockSize] = {};
    if (keyLength > kBlockSize)
        hash(key, keyLength, block);
    else if (key && keyLength)
        std::memcpy(block, key, keyLength);

    std::uint8_t pad[kBlockSize];
    sha256_context ctx;
    std::uint8_t inner[kDigestSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    Init(ctx);
    Update(ctx, pad, kBlockSize);
    if (message) Update(ctx, static_cast<const std::uint8_t*>(message), messageLength);
    Final(ctx, inner);

    std::uint8_t tag[kDigestSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    Init(ctx);
    Update(ctx, pad, kBlockSize);
    Update(ctx, inner, kDigestSize);
    Final(ctx, tag);

    // A shorter outLength gets the leading bytes of the tag, a longer one just 32. The count is
    // returned even when `out` is null.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(outLength, kDigestSize));
    if (out) std::memcpy(out, tag, count);
    return count;
}

namespace detail {

void OpenSslSha256(const void* data, std::size_t length, std::uint8_t* out) {
    unsigned int written = 0;
    // Gives OpenSSL a valid address for empty input, where the caller's pointer may be null.
    static const unsigned char empty = 0;
    if (EVP_Digest(length ? data : &empty, length, out, &written, EVP_sha256(), nullptr) != 1 || written != kDigestSize)
        throw std::runtime_error("EVP_Digest(SHA-256) failed");
}

}  // namespace detail
}  // namespace qdrm::lib::sha256
