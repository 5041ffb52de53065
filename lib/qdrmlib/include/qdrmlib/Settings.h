#pragma once
// Process-wide folders and the API port. They are written once near the start of a
// program, before other threads exist, and read without a lock afterwards.
#include <cstdint>
#include <filesystem>

namespace qdrm::lib {

class Settings {
public:
    // An empty path means the current directory.
    static inline std::filesystem::path m_settingsPath{};
    static inline std::filesystem::path m_loggingPath{};
    static inline std::filesystem::path m_crashReportFolder{};
    // The TCP port of the running API server, written by the network transport.
    static inline std::uint16_t m_apiPort = 0;
};

}  // namespace qdrm::lib
