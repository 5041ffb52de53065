#pragma once
// A named file opened for reading and appending. Each operation reports its failure
// through an error code (generic category), or throws in the forms without one.
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace qdrm::lib {

class File {
public:
    File() = default;
    explicit File(std::filesystem::path path) : m_path(std::move(path)) {}
    explicit File(const char* path) : m_path(path) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { Close(); }

    // Opens for reading and appending (binary, created when missing with the permission
    // bits `createMode` less the umask, closed on exec).
    bool Open(boost::system::error_code& ec, unsigned createMode = 0666);
    // The same; throws boost::system::system_error on failure.
    void Open(unsigned createMode = 0666);

    // Up to `count` bytes; 0 at the end of the file (code untouched) or on failure.
    std::size_t Read(void* buffer, std::size_t count, boost::system::error_code& ec);
    std::size_t Write(const void* begin, const void* end, boost::system::error_code& ec);
    // The same, throwing boost::system::system_error on failure.
    std::size_t Write(const void* begin, const void* end);
    std::size_t Write(std::string_view text) { return Write(text.data(), text.data() + text.size()); }

    // fseeko semantics; the code is cleared on success.
    bool Seek(std::int64_t offset, int whence, boost::system::error_code& ec);
    // The same; throws the boost::system::error_code itself on failure.
    void Seek(std::int64_t offset, int whence);

    // Hands buffered bytes to the system; a failure to write them shows here.
    bool Flush(boost::system::error_code& ec);

    // Flushes and closes when open.
    void Close();

    bool IsOpen() const { return m_stream != nullptr; }
    const std::filesystem::path& GetPath() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::FILE* m_stream = nullptr;
};

}  // namespace qdrm::lib
