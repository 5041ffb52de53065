#pragma once
// A private folder (mode 0700) under the temporary folder (or another), removed with everything in it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qdrm::test {

class TempFolder {
public:
    TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
    explicit TempFolder(const std::filesystem::path& under) : m_path(Made(under)) {}
    // In memory (/dev/shm) where the system has it writable with room for `room` bytes (the
    // large files of several such tests at once): those files then neither wait for the disk
    // nor hold up other tests' flushes to it. Elsewhere (a container's small /dev/shm, one
    // mounted read-only, none) under the temporary folder.
    struct InMemory {
        std::uintmax_t room = std::uintmax_t{2} << 30;
    };
    explicit TempFolder(InMemory memory) : m_path(Made(SharedMemoryWithRoom(memory.room))) {
        if (m_path.empty()) m_path = Made(std::filesystem::temp_directory_path());
    }
    ~TempFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& leaf) const { return m_path / leaf; }

    // Writes `content` as the whole file, creating its folders.
    std::filesystem::path Write(const std::filesystem::path& leaf, std::string_view content) const {
        const std::filesystem::path path = m_path / leaf;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return path;
    }

    // The whole file; empty for a file that is missing, and what was read where the file
    // went away meanwhile (a /proc entry of a thread that ended): it never throws.
    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    // A new private folder under `under`; empty when none could be made.
    static std::filesystem::path Made(const std::filesystem::path& under) {
        if (under.empty()) return {};
        std::string pattern = (under / "qdrm-test-XXXXXX").string();
        return ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
    }
    static std::filesystem::path SharedMemoryWithRoom(std::uintmax_t room) {
        std::error_code ec;
        const std::filesystem::path shared("/dev/shm");
        const std::filesystem::space_info space = std::filesystem::space(shared, ec);
        if (ec || ::access(shared.c_str(), W_OK) != 0 || space.available < room) return {};
        return shared;
    }

    std::filesystem::path m_path;
};

}  // namespace qdrm::test
