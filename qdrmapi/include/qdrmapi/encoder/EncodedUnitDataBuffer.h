#pragma once
// The bytes of one encoded snapshot. A hub's snapshot fits in place; larger ones
// move to the heap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/container/small_vector.hpp>

namespace qdrm::api {

class EncodedUnitDataBuffer {
public:
    static constexpr std::size_t InPlaceCapacity = 1024;

    const std::uint8_t* data() const { return m_bytes.data(); }
    std::uint8_t* data() { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    void clear() { m_bytes.clear(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }

    // Adds `count` bytes of unspecified value at the end and returns where they
    // start. Storage grows to twice the present size, or to what is needed when
    // that is more.
    std::uint8_t* Extend(std::size_t count);
    void Append(const void* bytes, std::size_t count);
    void Assign(std::string_view bytes);

private:
    boost::container::small_vector<std::uint8_t, InPlaceCapacity> m_bytes;
};

}  // namespace qdrm::api
