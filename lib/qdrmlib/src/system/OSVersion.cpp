/*
 * Builds a readable system description from the os-release file and the kernel release, and
 * separately keeps a macOS version number. The description is made once and cached. The macOS
 * number stays 0 until GetFriendlyName is called, which records its arguments as well as looking
 * up a name.
 */
#include "qdrmlib/OSVersion.h"

#include <sys/utsname.h>

#include <atomic>

#include "qdrmlib/WholeFile.h"

namespace qdrm::lib {

namespace {

std::atomic<std::uint32_t> s_macOsVersion{0};

// The value of KEY= in os-release text, with shell quoting and escapes undone.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The character after the key must be '=', so NAME does not match a line such as NAMES=x.
        // The size test keeps that index in range.
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view raw = line.substr(key.size() + 1);
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
        // Needs two characters, so a lone quote is not taken for both the opening and the closing
        // one.
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
            const bool doubleQuoted = raw.front() == '"';
            raw = raw.substr(1, raw.size() - 2);
            std::string value;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Skips the backslash and keeps what follows, so a\"b gives a"b. Inside single
                // quotes a backslash is ordinary text.
                if (doubleQuoted && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
            return value;
        }
        return std::string(raw);
    }
    return {};
}

// The second path is tried only when the first cannot be read. If both fail, Describe falls back
// to "Linux".
std::string ReadOsRelease() {
    std::string text;
    boost::system::error_code ec;
    if (!ReadFile(text, "/etc/os-release", ec)) ReadFile(text, "/usr/lib/os-release", ec);
    return text;
}

}  // namespace

// PRETTY_NAME wins if not empty; otherwise NAME "Foo" and VERSION_ID "3" with kernel 6.1 give "Foo
// 3, kernel 6.1".
std::string OSVersion::Describe(std::string_view osRelease, std::string_view kernelRelease) {
    std::string text = OsReleaseValue(osRelease, "PRETTY_NAME");
    if (text.empty()) {
        text = OsReleaseValue(osRelease, "NAME");
        const std::string version = OsReleaseValue(osRelease, "VERSION_ID");
        if (text.empty()) text = "Linux";
        if (!version.empty()) text += " " + version;
    }
    if (!kernelRelease.empty()) {
        text += ", kernel ";
        text += kernelRelease;
    }
    return text;
}

std::string OSVersion::Version() {
    static const std::string version = [] {
        // The kernel view points into this struct, which lives until Describe has built its own
        // string.
        utsname names{};
        const std::string_view kernel = ::uname(&names) == 0 ? names.release : "";
        return Describe(ReadOsRelease(), kernel);
    }();
    return version;
}

std::uint32_t OSVersion::GetMacOSVersion() { return s_macOsVersion.load(std::memory_order_relaxed); }

// Major sits in the upper 16 bits: 10.15 is 655375, so 10.16 (655376) and 11.0 (720896) pass. An
// unset version, 0, does not.
bool OSVersion::IsBigSurOrLater() { return GetMacOSVersion() > ((10u << 16) | 15u); }

const char* GetFriendlyName(int major, int minor) {
    // Stored before the lookup, so the version is recorded even when the result is null.
    s_macOsVersion.store((static_cast<std::uint32_t>(major) << 16) + static_cast<std::uint32_t>(minor),
                         std::memory_order_relaxed);
    switch (major) {
        case 10:
            if (minor == 14) return "Mojave";
            if (minor == 15) return "Catalina";
            if (minor == 16) return "Big Sur";
            return nullptr;
        case 11: return "Big Sur";
        case 12: return "Monterey";
        case 13: return "Ventura";
        case 14: return "Sonoma";
        case 15: return "Sequoia";
        default: return nullptr;
    }
}

}  // namespace qdrm::lib
