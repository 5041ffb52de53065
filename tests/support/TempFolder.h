#pragma once
// A private folder (mode 0700) under the temporary folder (or another), removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qdrm::test {

class TempFolder {
public:
    TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}
    explicit TempFolder(const std::filesystem::path& under) {
        std::string pattern = (under / "qdrm-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    // In memory (/dev/shm) where the system has it: a test's large files then neither wait
    // for the disk nor hold up other tests' flushes to it.
    struct InMemory {};
    explicit TempFolder(InMemory)
        : TempFolder(std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                               : std::filesystem::temp_directory_path()) {}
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

    static std::string Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::filesystem::path m_path;
};

}  // namespace qdrm::test
