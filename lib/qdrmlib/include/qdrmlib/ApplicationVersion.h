#pragma once
// The running program's version, recorded once at start-up.
#include <cstdint>
#include <string_view>

namespace qdrm::lib::version {

struct ApplicationVersion {
    std::uint16_t m_major = 0;
    std::uint16_t m_minor = 0;
    std::uint16_t m_patch = 0;
    std::uint16_t m_build = 0;

    // Views of static texts; empty until SetApplicationVersion has run.
    static ApplicationVersion m_version;
    static inline std::string_view m_branch{};
    static inline std::string_view m_buildInfo{};
    static inline std::string_view m_semanticVersion{};

    // Written once on the main thread before any other thread exists.
    static void SetApplicationVersion(ApplicationVersion version, std::string_view branch, std::string_view buildInfo,
                                      std::string_view semanticVersion) {
        m_version = version;
        m_branch = branch;
        m_buildInfo = buildInfo;
        m_semanticVersion = semanticVersion;
    }
};

inline ApplicationVersion ApplicationVersion::m_version{};

}  // namespace qdrm::lib::version
