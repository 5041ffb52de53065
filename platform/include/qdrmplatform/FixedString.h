/*
 * Keeps m_data pointing either at the array inside the object or at one heap block, so reading
 * works the same for both. Appending makes room through reserve, which calls Grow when the text
 * and its terminator do not fit; Release goes back to the inner array and is the first step of a
 * move assignment. Pointers and views into the text hold only until a call that changes, moves or
 * destroys it.
 */
#pragma once
// A text that holds up to N - 1 characters in place and moves to the heap beyond
// that. It never cuts: appending always keeps every character.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace qdrm {

template <std::size_t N>
class FixedString {
    static_assert(N >= 2, "a fixed string needs room for one character and the terminator");

public:
    // Only the terminator is written; the rest of the array stays uninitialized.
    FixedString() noexcept { m_local[0] = '\0'; }
    FixedString(std::string_view s) : FixedString() { append(s.data(), s.size()); }
    // A null pointer gives an empty text here, while append(const char*) needs a real string.
    FixedString(const char* s) : FixedString(std::string_view(s ? s : "")) {}
    // Copies the text, not the capacity: a short text that sits on the heap in other fits in place
    // here.
    FixedString(const FixedString& other) : FixedString() { append(other.data(), other.size()); }
    FixedString(FixedString&& other) noexcept : FixedString() { MoveFrom(other); }
    ~FixedString() { Release(); }

    FixedString& operator=(const FixedString& other) {
        // assign clears first, so copying a text onto itself would lose it without the test above.
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    FixedString& operator=(FixedString&& other) noexcept {
        if (this != &other) {
            // MoveFrom overwrites m_data without freeing it, and its in-place branch relies on
            // m_data pointing at m_local.
            Release();
            MoveFrom(other);
        }
        return *this;
    }
    FixedString& operator=(std::string_view s) { return assign(s.data(), s.size()); }

    const char* c_str() const noexcept { return m_data; }
    const char* data() const noexcept { return m_data; }
    char* data() noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t length() const noexcept { return m_size; }
    // The terminator's place is not counted, though m_capacity includes it.
    std::size_t capacity() const noexcept { return m_capacity - 1; }
    bool empty() const noexcept { return m_size == 0; }
    bool on_heap() const noexcept { return m_data != m_local; }
    char operator[](std::size_t i) const noexcept { return m_data[i]; }
    char& operator[](std::size_t i) noexcept { return m_data[i]; }
    // The text must not be empty: m_size - 1 would wrap around.
    char back() const noexcept { return m_data[m_size - 1]; }
    operator std::string_view() const noexcept { return {m_data, m_size}; }
    std::string_view view() const noexcept { return {m_data, m_size}; }
    std::string str() const { return {m_data, m_size}; }

    // Keeps a heap block for the next text, so a reused object need not allocate again.
    void clear() noexcept {
        m_size = 0;
        m_data[0] = '\0';
    }
    // n counts characters without the terminator. With N = 16, reserve(15) stays in place and
    // reserve(16) moves to a block of 32.
    void reserve(std::size_t n) {
        if (n + 1 > m_capacity) Grow(n + 1);
    }
    void resize(std::size_t n, char c = '\0') {
        if (n > m_size) {
            append(n - m_size, c);
        } else {
            m_size = n;
            m_data[n] = '\0';
        }
    }

    // The source must lie outside this text, because clear overwrites the first character before
    // the copy.
    FixedString& assign(const char* s, std::size_t n) {
        clear();
        return append(s, n);
    }
    FixedString& append(const char* s, std::size_t n) {
        // Also covers an empty view whose pointer is null, which must not reach memmove.
        if (n == 0) return *this;
        reserve(m_size + n);
        std::memmove(m_data + m_size, s, n);
        m_size += n;
        m_data[m_size] = '\0';
        return *this;
    }
    FixedString& append(std::string_view s) { return append(s.data(), s.size()); }
    FixedString& append(const char* s) { return append(s, std::strlen(s)); }
    FixedString& append(std::size_t count, char c) {
        reserve(m_size + count);
        std::memset(m_data + m_size, c, count);
        m_size += count;
        m_data[m_size] = '\0';
        return *this;
    }
    FixedString& push_back(char c) { return append(1, c); }
    FixedString& operator+=(std::string_view s) { return append(s); }
    FixedString& operator+=(char c) { return append(1, c); }

    // printf-style append: measures first, then prints. Returns false (and appends
    // nothing) when the format is rejected.
    bool append_sprintf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        const bool ok = append_vsprintf(format, args);
        va_end(args);
        return ok;
    }
    bool append_vsprintf(const char* format, va_list args) {
        // A va_list can be walked only once, so the first print uses a copy and leaves args for a
        // second.
        va_list measure;
        va_copy(measure, args);
        const int needed = std::vsnprintf(m_data + m_size, m_capacity - m_size, format, measure);
        va_end(measure);
        if (needed < 0) {
            // A rejected format may have written some characters already; the terminator goes back
            // to the old end.
            m_data[m_size] = '\0';
            return false;
        }
        // Equal is too long as well, since the terminator needs a place. With 6 bytes free, 5
        // characters fit at the first print; 6 make the text grow and be printed again.
        if (static_cast<std::size_t>(needed) >= m_capacity - m_size) {
            reserve(m_size + static_cast<std::size_t>(needed));
            std::vsnprintf(m_data + m_size, m_capacity - m_size, format, args);
        }
        m_size += static_cast<std::size_t>(needed);
        return true;
    }
    // Replaces the text, so the arguments must not point into it. A rejected format leaves it
    // empty.
    bool sprintf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        clear();
        va_list args;
        va_start(args, format);
        const bool ok = append_vsprintf(format, args);
        va_end(args);
        return ok;
    }

    std::size_t find(std::string_view what, std::size_t from = 0) const noexcept { return view().find(what, from); }
    // Puts fillCount copies of fill in place of count characters: on "abcdef", replace(1, 2, 3,
    // '*') gives "a***def". The tail is copied out first because resize cuts it off. pos + count
    // must not exceed the size, or substr throws.
    void replace(std::size_t pos, std::size_t count, std::size_t fillCount, char fill) {
        FixedString tail(view().substr(pos + count));
        resize(pos);
        append(fillCount, fill);
        append(tail.data(), tail.size());
    }

    friend bool operator==(const FixedString& a, std::string_view b) noexcept { return a.view() == b; }

private:
    void Grow(std::size_t needed) {
        // Doubling keeps repeated short appends from allocating each time; a single large request
        // gets just what it needs.
        std::size_t capacity = m_capacity * 2;
        if (capacity < needed) capacity = needed;
        // Allocated before the old storage is released, so the text is intact if new throws.
        char* bigger = new char[capacity];
        std::memcpy(bigger, m_data, m_size + 1);
        Release();
        m_data = bigger;
        m_capacity = capacity;
    }
    // Leaves m_size and the characters alone; callers set them next, except in the destructor.
    void Release() noexcept {
        if (m_data != m_local) delete[] m_data;
        m_data = m_local;
        m_capacity = N;
    }
    // This object must own no heap block when called. A heap block changes owner, while a text in
    // place is copied, so pointers to it do not follow the move. Either way other ends up empty
    // and usable.
    void MoveFrom(FixedString& other) noexcept {
        if (other.m_data != other.m_local) {
            m_data = other.m_data;
            m_capacity = other.m_capacity;
            m_size = other.m_size;
            other.m_data = other.m_local;
            other.m_capacity = N;
        } else {
            std::memcpy(m_local, other.m_local, other.m_size + 1);
            m_size = other.m_size;
        }
        other.m_size = 0;
        other.m_local[0] = '\0';
    }

    char* m_data = m_local;
    std::size_t m_size = 0;
    std::size_t m_capacity = N;
    char m_local[N];
};

}  // namespace qdrm
