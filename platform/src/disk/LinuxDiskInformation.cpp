#include "qdrmplatform/disk/LinuxDiskInformation.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace qdrm::platform {

namespace {

// The mount table writes space, tab, newline and backslash as "\ooo".
std::string DecodeOctalEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
            isOctal(text[i + 3])) {
            out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A file URL's path: everything but unreserved characters and '/' percent-escaped.
std::string PercentEscape(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

// The kernel's type names in the names the USB tree knows. A FUSE file system shows
// its driver after a dot ("fuseblk.ntfs-3g"); ntfs-3g, the usual driver of a plain
// "fuseblk", gives none.
std::string KnownTypeName(std::string type) {
    for (const std::string_view fuse : {"fuseblk.", "fuse."})
        if (type.starts_with(fuse) && type.size() > fuse.size()) type.erase(0, fuse.size());
    if (type == "vfat") return "msdos";
    if (type == "ntfs3" || type == "ntfs-3g" || type == "fuseblk") return "ntfs";
    return type;
}

// Mount points compare without a trailing '/', except the root itself.
std::string_view WithoutTrailingSlash(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

std::vector<MountInfoEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountInfoEntry> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::istringstream line{std::string(text.substr(start, end - start))};
        start = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string> fields{std::istream_iterator<std::string>(line), std::istream_iterator<std::string>()};
        if (fields.size() < 10) continue;
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 2 >= fields.size()) continue;
        entries.push_back({DecodeOctalEscapes(fields[4]), fields[separator + 1], DecodeOctalEscapes(fields[separator + 2])});
    }
    return entries;
}

std::vector<MountInfoEntry> LinuxDiskInformation::ReadMountTable() const {
    // Read to the end: the kernel reports the file's size as 0.
    std::ifstream in(m_mountTable);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseMountInfo(text);
}

bool LinuxDiskInformation::DescribeDisk(std::string_view devicePath, DiskDescription& out) const {
    for (const MountInfoEntry& entry : ReadMountTable()) {
        if (entry.m_source != devicePath) continue;
        out = {};
        out.m_volumePath = PercentEscape(entry.m_mountPoint);
        if (out.m_volumePath.empty() || out.m_volumePath.back() != '/') out.m_volumePath += '/';
        return true;
    }
    struct stat status {};
    if (::stat(std::string(devicePath).c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return false;
    out = {};
    return true;
}

bool LinuxDiskInformation::GetFreeBytes(const std::string& path, std::uint64_t& out) const {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return false;
    out = static_cast<std::uint64_t>(status.f_bfree) * status.f_frsize;
    return true;
}

bool LinuxDiskInformation::GetFileSystemNames(const std::string& path, FileSystemNames& out) const {
    // The last mount at a point is the one that shows there.
    const std::string_view wanted = WithoutTrailingSlash(path);
    bool found = false;
    for (const MountInfoEntry& entry : ReadMountTable()) {
        if (WithoutTrailingSlash(entry.m_mountPoint) != wanted) continue;
        out = {KnownTypeName(entry.m_type), entry.m_source};
        found = true;
    }
    return found;
}

}  // namespace qdrm::platform
