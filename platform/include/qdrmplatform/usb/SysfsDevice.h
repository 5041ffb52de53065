#pragma once
// One device folder of sysfs, opened once: its attributes are read by name relative
// to that folder, so a device that goes away and comes back under the same name is
// never mixed with the old one (reads of the old folder fail). The sysfs root is a
// parameter of whoever makes these, so tests point it at a folder of their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qdrm::platform {

class SysfsDevice {
public:
    // The folder at `path` (symbolic links followed); null when it cannot be opened, with
    // the reason in `error` when given.
    static std::shared_ptr<const SysfsDevice> Open(const std::filesystem::path& path, std::error_code* error = nullptr);
    ~SysfsDevice();
    SysfsDevice(const SysfsDevice&) = delete;
    SysfsDevice& operator=(const SysfsDevice&) = delete;

    // The folder's real path and its last component.
    const std::filesystem::path& Path() const { return m_path; }
    const std::string& Name() const { return m_name; }

    // The attribute file's bytes (at most `limit`); none when it cannot be read.
    std::optional<std::string> ReadAttribute(std::string_view name, std::size_t limit = 4096) const;
    // The attribute without its line end; none when absent or empty.
    std::optional<std::string> ReadText(std::string_view name) const;
    std::optional<std::uint32_t> ReadHex(std::string_view name, std::uint32_t maximum) const;
    std::optional<std::uint64_t> ReadDecimal(std::string_view name) const;
    // The last component of the symbolic link `name` ("driver" gives "usb-storage").
    std::optional<std::string> LinkName(std::string_view name) const;
    bool Has(std::string_view name) const;
    // The sub-folders (not links), sorted by name.
    std::vector<std::string> Folders() const;
    // The sub-folder `name`, opened; null when there is none.
    std::shared_ptr<const SysfsDevice> Folder(std::string_view name) const;

private:
    SysfsDevice(int fd, std::filesystem::path path);

    const int m_fd;
    const std::filesystem::path m_path;
    const std::string m_name;
};

using SysfsDevicePtr = std::shared_ptr<const SysfsDevice>;

}  // namespace qdrm::platform
