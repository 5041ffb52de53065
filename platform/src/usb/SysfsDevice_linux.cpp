/*
 * Reads attributes, links and subfolders of one sysfs folder through a directory descriptor held
 * open for the object's life. Open resolves the path and Folder steps down from an open folder;
 * both hand out shared objects whose destructor closes the descriptor. Names are looked up
 * relative to that descriptor, so a new folder that later appears under the same path is not
 * mistaken for this one. Failures come back as nullopt, null, false or an empty list.
 */
#include "qdrmplatform/usb/SysfsDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qdrmplatform/usb/SysfsAttributes.h"

namespace qdrm::platform {

namespace {

// An embedded null is refused because c_str() would end the name there. Names with a slash, such
// as "power/control", are allowed unless they contain "..".
bool IsSafeName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
           (name.find('/') == std::string_view::npos || name.find("..") == std::string_view::npos);
}

}  // namespace

SysfsDevicePtr SysfsDevice::Open(const std::filesystem::path& path, std::error_code* error) {
    std::error_code ec;
    // Entries under bus/usb/devices are links, so the path is resolved first and Name() comes from
    // the real folder. The error is written only on failure.
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (!ec) {
        const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return std::shared_ptr<const SysfsDevice>(new SysfsDevice(fd, std::move(real)));
        ec.assign(errno, std::generic_category());
    }
    if (error) *error = ec;
    return nullptr;
}

// Takes over fd. The name is read from m_path, as the parameter has been moved from by then, so
// m_path must be declared before m_name.
SysfsDevice::SysfsDevice(int fd, std::filesystem::path path)
    : m_fd(fd), m_path(std::move(path)), m_name(m_path.filename().string()) {}

SysfsDevice::~SysfsDevice() { ::close(m_fd); }

std::optional<std::string> SysfsDevice::ReadAttribute(std::string_view name, std::size_t limit) const {
    if (!IsSafeName(name)) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a pipe; the fstat below then turns away whatever
    // is not a regular file.
    const int fd = ::openat(m_fd, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Attribute files report a size of 4096 whatever they hold: read to the end.
    std::string bytes;
    char buffer[4096];
    bool failed = false;
    while (bytes.size() < limit) {
        // Asks for no more than is left of the limit; longer content is cut there without an
        // error, whereas a failed read discards everything.
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return bytes;
}

// An attribute that is empty after trimming counts as missing, so callers see nullopt for both.
std::optional<std::string> SysfsDevice::ReadText(std::string_view name) const {
    const auto bytes = ReadAttribute(name);
    if (!bytes) return std::nullopt;
    // Only the line end goes: leading blanks can belong to the value (" 2.10").
    std::string_view text = *bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::uint32_t> SysfsDevice::ReadHex(std::string_view name, std::uint32_t maximum) const {
    const auto text = ReadText(name);
    return text ? sysfs::ParseHex(*text, maximum) : std::nullopt;
}

std::optional<std::uint64_t> SysfsDevice::ReadDecimal(std::string_view name) const {
    const auto text = ReadText(name);
    return text ? sysfs::ParseDecimal(*text) : std::nullopt;
}

std::optional<std::string> SysfsDevice::LinkName(std::string_view name) const {
    if (!IsSafeName(name)) return std::nullopt;
    char target[4096];
    // readlinkat writes no terminating null, so the length it returns bounds the text. A target
    // "../../bus/usb/drivers/hub" gives "hub".
    const ssize_t length = ::readlinkat(m_fd, std::string(name).c_str(), target, sizeof target - 1);
    if (length <= 0) return std::nullopt;
    const std::string_view text(target, static_cast<std::size_t>(length));
    const auto slash = text.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last.empty()) return std::nullopt;
    return std::string(last);
}

bool SysfsDevice::Has(std::string_view name) const {
    if (!IsSafeName(name)) return false;
    struct stat status {};
    // The link itself is looked at, so one whose target is missing still counts as present.
    return ::fstatat(m_fd, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> SysfsDevice::Folders() const {
    std::vector<std::string> names;
    // A fresh descriptor has its own read position and can be given to fdopendir, whose closedir
    // closes it; m_fd stays open and unmoved.
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* const folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems do not fill in the type, so it is looked up. Links to folders are left
        // out either way.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            isFolder = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        if (isFolder) names.emplace_back(name);
    }
    ::closedir(folder);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Takes a direct subfolder only, and no link, so m_path extended by the name remains a real path.
SysfsDevicePtr SysfsDevice::Folder(std::string_view name) const {
    if (!IsSafeName(name) || name.find('/') != std::string_view::npos) return nullptr;
    const int fd = ::openat(m_fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    return std::shared_ptr<const SysfsDevice>(new SysfsDevice(fd, m_path / std::string(name)));
}

}  // namespace qdrm::platform
