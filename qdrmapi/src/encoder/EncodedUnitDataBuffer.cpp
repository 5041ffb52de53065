/*
 * Grows the byte buffer that encoders write into.
 */
#include "qdrmapi/encoder/EncodedUnitDataBuffer.h"

#include <algorithm>
#include <cstring>

namespace qdrm::api {

std::uint8_t* EncodedUnitDataBuffer::Extend(std::size_t count) {
    const std::size_t present = m_bytes.size();
    const std::size_t needed = present + count;
    // Doubling keeps repeated appends cheap: a full buffer of 100 bytes reserves 200 for one more
    // byte, but 250 for 150 more.
    if (needed > m_bytes.capacity()) m_bytes.reserve(std::max(present == 0 ? std::size_t{1} : 2 * present, needed));
    // New bytes are left uninitialised; the caller must fill them all.
    m_bytes.resize(needed, boost::container::default_init);
    return m_bytes.data() + present;
}

void EncodedUnitDataBuffer::Append(const void* bytes, std::size_t count) {
    if (count != 0) std::memcpy(Extend(count), bytes, count);
}

void EncodedUnitDataBuffer::Assign(std::string_view bytes) {
    clear();
    Append(bytes.data(), bytes.size());
}

}  // namespace qdrm::api
