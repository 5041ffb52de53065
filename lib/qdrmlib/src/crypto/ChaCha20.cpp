/*
 * Encrypts or decrypts by XORing data with the ChaCha20 keystream, so the same call does both. The
 * pointer overload builds a 16-word state from key, counter and nonce, has Block turn it into 64
 * stream bytes at a time, and raises the counter between blocks. The string overload sorts out
 * overlap between input and output, then hands over to the pointer one.
 */
#include "qdrmlib/ChaCha20.h"

#include <cstdint>
#include <cstring>

namespace qdrm::lib::encrypt {

namespace {

// Little-endian whatever the host's byte order: bytes 01 02 03 04 give 0x04030201.
std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// n must stay within 1 to 31, since a shift by 32 is undefined.
std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void QuarterRound(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = Rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = Rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = Rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = Rotl(x[b] ^ x[c], 7);
}

void Block(const std::uint32_t* state, std::uint8_t* stream) {
    std::uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    // Ten passes of two rounds make the 20 rounds: four calls on the columns of the 4x4 word
    // matrix, then four on its diagonals.
    for (int round = 0; round < 10; ++round) {
        QuarterRound(x, 0, 4, 8, 12);
        QuarterRound(x, 1, 5, 9, 13);
        QuarterRound(x, 2, 6, 10, 14);
        QuarterRound(x, 3, 7, 11, 15);
        QuarterRound(x, 0, 5, 10, 15);
        QuarterRound(x, 1, 6, 11, 12);
        QuarterRound(x, 2, 7, 8, 13);
        QuarterRound(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) {
        // Adding the input state back keeps the rounds from simply being run backwards from the
        // stream.
        const std::uint32_t word = x[i] + state[i];
        stream[4 * i] = static_cast<std::uint8_t>(word);
        stream[4 * i + 1] = static_cast<std::uint8_t>(word >> 8);
        stream[4 * i + 2] = static_cast<std::uint8_t>(word >> 16);
        stream[4 * i + 3] = static_cast<std::uint8_t>(word >> 24);
    }
}

}  // namespace

void ChaCha20XOR(const std::uint8_t* key, std::uint32_t counter, const std::uint8_t* nonce, const std::uint8_t* in,
                 std::uint8_t* out, std::uint64_t length) {
    if (length == 0) return;
    std::uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
    for (int i = 0; i < 8; ++i) state[4 + i] = Load32(key + 4 * i);
    state[12] = counter;
    for (int i = 0; i < 3; ++i) state[13 + i] = Load32(nonce + 4 * i);

    std::uint8_t stream[64];
    while (length > 0) {
        Block(state, stream);
        // Only this word moves; a wrap to 0 does not carry into the nonce in state[13].
        ++state[12];
        // With length 100 the second pass has count 36: four 8-byte steps cover 32 bytes and the
        // byte loop the last 4. The unused 28 stream bytes are dropped, so a later call can resume
        // only at a block boundary.
        const std::uint64_t count = length < 64 ? length : 64;
        std::uint64_t i = 0;
        // Eight bytes a step; memcpy keeps it free of alignment and aliasing trouble.
        for (; i + 8 <= count; i += 8) {
            std::uint64_t data, key;
            std::memcpy(&data, in + i, 8);
            std::memcpy(&key, stream + i, 8);
            data ^= key;
            std::memcpy(out + i, &data, 8);
        }
        for (; i < count; ++i) out[i] = in[i] ^ stream[i];
        in += count;
        out += count;
        length -= count;
    }
}

void ChaCha20XOR(const std::uint8_t* key, std::uint32_t counter, const std::uint8_t* nonce, std::string_view in,
                 std::string& out) {
    // Compared as integers, because ordering pointers into unrelated objects is unspecified.
    const auto at = reinterpret_cast<std::uintptr_t>(in.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    if (!in.empty() && at >= begin && at <= begin + out.size()) {
        if (at == begin) {
            // A view of the start of `out`: in place, then cut to the view's length.
            ChaCha20XOR(key, counter, nonce, reinterpret_cast<const std::uint8_t*>(out.data()),
                        reinterpret_cast<std::uint8_t*>(out.data()), in.size());
            out.resize(in.size());
            return;
        }
        // Anywhere else inside `out`: resizing or writing would change the input first.
        const std::string copy(in);
        // The copy lies outside `out`, so this call takes the plain path below.
        ChaCha20XOR(key, counter, nonce, copy, out);
        return;
    }
    out.resize(in.size());
    ChaCha20XOR(key, counter, nonce, reinterpret_cast<const std::uint8_t*>(in.data()),
                reinterpret_cast<std::uint8_t*>(out.data()), in.size());
}

}  // namespace qdrm::lib::encrypt
