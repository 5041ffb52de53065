#pragma once
// The API service's version: the one place every reply, banner and header takes it from.
#include <cstdint>

namespace qdrm::api {

class APIVersion {
public:
    struct Version {
        std::uint16_t m_major;
        std::uint16_t m_minor;
        std::uint16_t m_patch;
        std::uint16_t m_build;
        std::uint32_t m_buildValue;
    };

    static Version GetSystemVersion();
    static const char* GetSystemBranchName();
    static const char* GetBuildInfo();
    static const char* GetSemanticVersion();
};

}  // namespace qdrm::api
