/*
 * Turns one device event message into a Uevent, from either of two layouts: a binary header that
 * starts with "libudev", or a plain ACTION@DEVPATH text. Both lead to KEY=VALUE fields, which are
 * stored first; the action, path, subsystem and device type are then looked up among them and
 * checked. The output is cleared at the start and filled as parsing goes on, so its contents count
 * only when ParseUevent returns true.
 */
#include "qdrmplatform/usb/Uevent.h"

#include <cstring>

namespace qdrm::platform {

namespace {

// The length is given because the prefix includes its NUL; without it the view would end after 7
// characters.
constexpr std::string_view kUdevPrefix{"libudev\0", 8};
constexpr std::uint32_t kUdevMagic = 0xFEEDCAFE;  // in network byte order on the wire
// prefix[8], magic, header size, properties offset, properties length, then filter words
constexpr std::size_t kUdevHeaderMinimum = 8 + 4 * 4;

std::uint32_t ReadHostWord(const std::uint8_t* at) {
    std::uint32_t value;
    // Copied rather than read through a cast pointer, since the message bytes carry no promise of
    // alignment.
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint32_t ReadNetworkWord(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

bool IsSafeDevicePath(std::string_view path) {
    if (!path.starts_with("/devices/")) return false;
    // Without its leading slash the path's first part is "devices" and not empty. Whole parts are
    // compared, so "/devices/a/../b" fails at ".." while a part such as "a..b" passes.
    std::string_view rest = path.substr(1);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// NUL-ended KEY=VALUE fields; the last may lack its NUL. An empty field (two NULs)
// is skipped; a field without "=" or with an empty key makes the whole event bad.
bool ParseFields(std::string_view text, Uevent& out) {
    while (!text.empty()) {
        const auto end = text.find('\0');
        const std::string_view field = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (field.empty()) continue;
        const auto equals = field.find('=');
        if (equals == std::string_view::npos || equals == 0) return false;
        // Only the first "=" splits the field: "A=b=c" gives the key "A" and the value "b=c".
        out.m_fields.emplace_back(std::string(field.substr(0, equals)), std::string(field.substr(equals + 1)));
    }
    return true;
}

}  // namespace

// The first field wins when a key is repeated. A missing key and an empty value both give an empty
// view.
std::string_view Uevent::Field(std::string_view key) const {
    for (const auto& [name, value] : m_fields)
        if (name == key) return value;
    return {};
}

std::string_view Uevent::DeviceName() const {
    const std::string_view path = m_devicePath;
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ParseUevent(std::span<const std::uint8_t> message, Uevent& out) {
    out = {};
    if (message.empty() || message.size() > kMaxUeventSize) return false;
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());

    std::string_view headerAction;
    std::string_view headerPath;
    if (text.starts_with(kUdevPrefix)) {
        if (message.size() < kUdevHeaderMinimum || ReadNetworkWord(message.data() + 8) != kUdevMagic) return false;
        const std::uint32_t headerSize = ReadHostWord(message.data() + 12);
        const std::uint32_t offset = ReadHostWord(message.data() + 16);
        const std::uint32_t length = ReadHostWord(message.data() + 20);
        // The offset is compared with the message size before the unsigned subtraction, which
        // would otherwise wrap. In a 100-byte message with offset 40, a length of 60 passes and 61
        // fails.
        if (headerSize < kUdevHeaderMinimum || offset < headerSize || offset > message.size() ||
            length > message.size() - offset)
            return false;
        if (!ParseFields(text.substr(offset, length), out)) return false;
    } else {
        // "ACTION@DEVPATH", then the fields.
        const auto end = text.find('\0');
        const std::string_view header = text.substr(0, end);
        const auto at = header.find('@');
        if (at == std::string_view::npos || at == 0) return false;
        headerAction = header.substr(0, at);
        headerPath = header.substr(at + 1);
        if (end != std::string_view::npos && !ParseFields(text.substr(end + 1), out)) return false;
    }

    out.m_action = out.Field("ACTION");
    out.m_devicePath = out.Field("DEVPATH");
    out.m_subsystem = out.Field("SUBSYSTEM");
    out.m_deviceType = out.Field("DEVTYPE");
    // The plain layout states action and path twice, and both must agree with the fields. An empty
    // headerAction marks the binary layout, as a plain header with nothing before its "@" was
    // refused above.
    if (!headerAction.empty() && (headerAction != out.m_action || headerPath != out.m_devicePath)) return false;
    return !out.m_action.empty() && !out.m_subsystem.empty() && IsSafeDevicePath(out.m_devicePath);
}

}  // namespace qdrm::platform
