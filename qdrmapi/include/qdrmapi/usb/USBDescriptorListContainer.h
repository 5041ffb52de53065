#pragma once
// The raw bytes of one descriptor set (a configuration with its interfaces and
// endpoints, or the BOS descriptor with its capabilities), shared between the
// descriptor storage and its readers. The set begins with a descriptor of type First.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "qdrmapi/usb/USBDescriptorTypes.h"

namespace qdrm::usb::ioctl {

template <typename First>
class USBDescriptorListContainer {
public:
    explicit USBDescriptorListContainer(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }
    bool empty() const { return m_bytes.empty(); }

    // The first descriptor's fields; false when the bytes are too short to hold it.
    bool GetFirst(First& out) const {
        if (m_bytes.size() < sizeof(First)) return false;
        std::memcpy(&out, m_bytes.data(), sizeof(First));
        return true;
    }

    // The descriptor set as its first descriptor's wTotalLength (bytes 2..3) gives it,
    // cut at the bytes held: a device may claim more than it sent. Empty when not even
    // the total length is there.
    std::span<const std::uint8_t> DescriptorSet() const {
        if (m_bytes.size() < 4) return {};
        const std::size_t total = m_bytes[2] | (std::size_t{m_bytes[3]} << 8);
        return std::span<const std::uint8_t>(m_bytes).first(std::min(total, m_bytes.size()));
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

}  // namespace qdrm::usb::ioctl
