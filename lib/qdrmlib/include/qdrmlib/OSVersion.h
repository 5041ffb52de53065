#pragma once
// The operating system's name and version, as shown in log headers and version replies.
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::lib {

class OSVersion {
public:
    // The distribution's name from os-release and the kernel release, for example
    // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64". Worked out once.
    static std::string Version();
    // The same text from given os-release content and kernel release.
    static std::string Describe(std::string_view osRelease, std::string_view kernelRelease);

    // The macOS version (major * 65536 + minor) recorded by GetFriendlyName; it stays 0
    // on Linux, where no macOS-specific behaviour applies.
    static std::uint32_t GetMacOSVersion();
    static bool IsBigSurOrLater();
};

// The marketing name of a macOS version ("Sonoma" for 14), or null; records the version.
const char* GetFriendlyName(int major, int minor);

}  // namespace qdrm::lib
