/*
 * Computes a 64-bit non-cryptographic hash of a byte range, choosing a routine by length: up to
 * 16, 17 to 32 or 33 to 64 bytes, or a loop over 64-byte chunks that carries seven words of state.
 * The short routines load words from both ends, which may overlap, so that each byte counts
 * without padding. Words are put together byte by byte, so alignment and host byte order do not
 * matter. Changing a constant, a rotation or the order of the steps changes the hashes, and no
 * longer matches those computed before.
 */
#include "qdrmlib/CityHash.h"

#include <cstring>
#include <utility>

namespace qdrm::lib {

namespace {

constexpr std::uint64_t k0 = 0xC3A5C85C97CB3127ull;
constexpr std::uint64_t k1 = 0xB492B66FBE98F273ull;
constexpr std::uint64_t k2 = 0x9AE16A3B2F90404Full;
constexpr std::uint64_t k3 = 0xC949D7C7509E6557ull;
constexpr std::uint64_t kMul = 0x9DDFEA08EB382D69ull;

// Loads are little-endian, as the published algorithm reads them on its reference platforms.
std::uint64_t Fetch64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Starts from p[7], which thereby ends up in the top byte; the bytes 02 01 and six zeros give
    // 0x0102.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t Fetch32(const unsigned char* p) {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}

// A shift of 0 is set apart because shifting a 64-bit value by 64 is undefined.
std::uint64_t Rotate(std::uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }
// For shifts known to be 1..63, without the branch.
std::uint64_t RotateAtLeast1(std::uint64_t v, int shift) { return (v >> shift) | (v << (64 - shift)); }
std::uint64_t ShiftMix(std::uint64_t v) { return v ^ (v >> 47); }

// A multiplication carries bits upwards only, so each shift by 47 brings high bits back down
// before the next one. The arguments are not interchangeable, as `high` enters twice.
std::uint64_t Hash128To64(std::uint64_t low, std::uint64_t high) {
    std::uint64_t a = (low ^ high) * kMul;
    a ^= a >> 47;
    std::uint64_t b = (high ^ a) * kMul;
    b ^= b >> 47;
    return b * kMul;
}

std::uint64_t HashLen0To16(const unsigned char* s, std::size_t len) {
    // The two loads overlap for fewer than 16 bytes: at 9 they cover bytes 0-7 and 1-8. The
    // length, 9 to 16 here, also serves as the rotation and stays within the range RotateAtLeast1
    // needs.
    if (len > 8) {
        const std::uint64_t a = Fetch64(s);
        const std::uint64_t b = Fetch64(s + len - 8);
        return Hash128To64(a, RotateAtLeast1(b + len, static_cast<int>(len))) ^ b;
    }
    if (len >= 4) {
        const std::uint64_t a = Fetch32(s);
        return Hash128To64(len + (a << 3), Fetch32(s + len - 4));
    }
    if (len > 0) {
        // First, middle and last byte, which may coincide: a single byte is read three times, and
        // two bytes give s[0], s[1], s[1].
        const std::uint32_t a = s[0];
        const std::uint32_t b = s[len >> 1];
        const std::uint32_t c = s[len - 1];
        const std::uint32_t y = a + (b << 8);
        const std::uint32_t z = static_cast<std::uint32_t>(len) + (c << 2);
        return ShiftMix(y * k2 ^ z * k3) * k2;
    }
    return k2;
}

std::uint64_t HashLen17To32(const unsigned char* s, std::size_t len) {
    // At 17 bytes the loads start at 0, 8, 9 and 1; the one at len - 16 is why shorter input must
    // not come here.
    const std::uint64_t a = Fetch64(s) * k1;
    const std::uint64_t b = Fetch64(s + 8);
    const std::uint64_t c = Fetch64(s + len - 8) * k2;
    const std::uint64_t d = Fetch64(s + len - 16) * k0;
    return Hash128To64(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + len);
}

// Mixes 32 bytes (as four words) into two seeds.
std::pair<std::uint64_t, std::uint64_t> WeakHashLen32WithSeeds(std::uint64_t w, std::uint64_t x, std::uint64_t y,
                                                               std::uint64_t z, std::uint64_t a, std::uint64_t b) {
    a += w;
    b = Rotate(b + a + z, 21);
    const std::uint64_t c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return {a + z, b + c};
}
std::pair<std::uint64_t, std::uint64_t> WeakHashLen32WithSeeds(const unsigned char* s, std::uint64_t a,
                                                               std::uint64_t b) {
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

std::uint64_t HashLen33To64(const unsigned char* s, std::size_t len) {
    // Two like rounds: the first mixes the leading 32 bytes and the word at len - 16 into vf and
    // vs, the second the last 32 bytes and the word at 16 into wf and ws.
    std::uint64_t z = Fetch64(s + 24);
    std::uint64_t a = Fetch64(s) + (len + Fetch64(s + len - 16)) * k0;
    std::uint64_t b = Rotate(a + z, 52);
    std::uint64_t c = Rotate(a, 37);
    a += Fetch64(s + 8);
    c += Rotate(a, 7);
    a += Fetch64(s + 16);
    const std::uint64_t vf = a + z;
    const std::uint64_t vs = b + Rotate(a, 31) + c;
    a = Fetch64(s + 16) + Fetch64(s + len - 32);
    z = Fetch64(s + len - 8);
    b = Rotate(a + z, 52);
    c = Rotate(a, 37);
    a += Fetch64(s + len - 24);
    c += Rotate(a, 7);
    a += Fetch64(s + len - 16);
    const std::uint64_t wf = a + z;
    const std::uint64_t ws = b + Rotate(a, 31) + c;
    const std::uint64_t r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
    return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

// With a length of 0 no byte is read, so `data` may then be null; the result is k2.
std::uint64_t CityHash64(const void* data, std::size_t len) noexcept {
    const auto* s = static_cast<const unsigned char*>(data);
    if (len <= 32) return len <= 16 ? HashLen0To16(s, len) : HashLen17To32(s, len);
    if (len <= 64) return HashLen33To64(s, len);

    // Longer inputs: the last 64 bytes seed the state, then 64-byte chunks from the start.
    std::uint64_t x = Fetch64(s + len - 40);
    std::uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    std::uint64_t z = Hash128To64(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    auto v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    auto w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);

    // Rounding down len - 1 keeps a final full chunk out of the loop: 65 and 128 bytes both give
    // 64, one pass, while 129 gives 128, two passes. Bytes after the last chunk count through the
    // seeds alone. The value is at least 64 here, which the do loop relies on to end.
    std::size_t remaining = (len - 1) & ~static_cast<std::size_t>(63);
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        // v takes the chunk's first 32 bytes and w the other 32; they are replaced only after x, y
        // and z have used their previous values.
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        remaining -= 64;
    } while (remaining != 0);
    return Hash128To64(Hash128To64(v.first, w.first) + ShiftMix(y) * k1 + z, Hash128To64(v.second, w.second) + x);
}

}  // namespace qdrm::lib
