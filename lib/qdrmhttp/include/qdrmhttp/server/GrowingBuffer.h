#pragma once
// Bytes in one block of exactly the size asked for. A block of a megabyte or more is
// mapped apart (SocketConnection), and growing it moves its pages instead of copying
// them: a long text being received is never held twice while its buffer grows.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace qdrm::http {

class GrowingBuffer {
public:
    GrowingBuffer() noexcept = default;
    ~GrowingBuffer() { std::free(m_data); }
    GrowingBuffer(GrowingBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)),
          m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0)) {}
    GrowingBuffer& operator=(GrowingBuffer&& other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        return *this;
    }
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;

    std::string_view View() const noexcept { return {m_data, m_size}; }
    std::size_t Size() const noexcept { return m_size; }
    std::size_t Capacity() const noexcept { return m_capacity; }

    // Makes the block hold `capacity` bytes; it never shrinks below the bytes held.
    void Reserve(std::size_t capacity) {
        if (capacity < m_size) capacity = m_size;
        if (capacity == m_capacity) return;
        if (capacity == 0) return Release();
        void* grown = std::realloc(m_data, capacity);
        if (!grown) throw std::bad_alloc();
        m_data = static_cast<char*>(grown);
        m_capacity = capacity;
    }
    // Within the capacity reserved.
    void Append(std::string_view bytes) noexcept {
        if (bytes.empty()) return;
        std::memcpy(m_data + m_size, bytes.data(), bytes.size());
        m_size += bytes.size();
    }
    void EraseFront(std::size_t bytes) noexcept {
        if (bytes == 0) return;
        std::memmove(m_data, m_data + bytes, m_size - bytes);
        m_size -= bytes;
    }
    void Clear() noexcept { m_size = 0; }
    // Gives the block back.
    void Release() noexcept {
        std::free(std::exchange(m_data, nullptr));
        m_size = m_capacity = 0;
    }

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}  // namespace qdrm::http
