#pragma once
// Reading a descriptor set without ever reading past it. A descriptor's fields lie at
// fixed offsets from its start; a field that would reach beyond the end of the set
// is absent. Counted lists inside a descriptor are also held within its bLength.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace qdrm::usb {

class DescriptorView {
public:
    DescriptorView(std::span<const std::uint8_t> set, std::size_t start) : m_set(set), m_start(start) {}

    std::uint8_t Length() const { return m_set[m_start]; }
    std::optional<std::uint8_t> Type() const {
        if (!Has(1, 1)) return std::nullopt;
        return m_set[m_start + 1];
    }

    bool Has(std::size_t offset, std::size_t width) const { return m_start + offset + width <= m_set.size(); }
    // The little-endian field of 1, 2 or 4 bytes at the offset, or nothing past the end.
    std::optional<std::uint32_t> Get(std::size_t offset, std::size_t width) const {
        if (!Has(offset, width)) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = width; i-- > 0;) value = (value << 8) | m_set[m_start + offset + i];
        return value;
    }
    // Up to `count` bytes from the offset, cut at the end of the set.
    std::span<const std::uint8_t> Bytes(std::size_t offset, std::size_t count) const {
        const std::size_t from = std::min(m_start + offset, m_set.size());
        return m_set.subspan(from, std::min(count, m_set.size() - from));
    }
    // The end (relative offset) of what both bLength and the set hold, for lists whose
    // count is a field of the descriptor: the count may claim more than is there.
    std::size_t BoundedEnd() const { return std::min<std::size_t>(Length(), m_set.size() - m_start); }
    // True when `width` bytes at the offset lie within bLength and the set.
    bool HasWithin(std::size_t offset, std::size_t width) const { return offset + width <= BoundedEnd(); }

private:
    std::span<const std::uint8_t> m_set;
    std::size_t m_start;
};

// Calls visit(DescriptorView) for each descriptor of the set, in order. Each one is
// visited; the walk then steps by its bLength, and ends at a bLength of 0 or at one
// that would pass the end of the set.
template <typename Visit>
void WalkDescriptors(std::span<const std::uint8_t> set, Visit&& visit) {
    std::size_t position = 0;
    while (position < set.size()) {
        visit(DescriptorView(set, position));
        const std::size_t length = set[position];
        if (length == 0 || position + length > set.size()) return;
        position += length;
    }
}

}  // namespace qdrm::usb
