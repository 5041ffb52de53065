#pragma once
// A sysfs tree in a temporary folder, for the cases no device test bed is needed for:
// device folders with their attributes, the bus and class links to them, and
// symbolic links such as "driver".
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "TempFolder.h"

namespace qdrm::test {

class FakeSysfs {
public:
    using Attributes = std::initializer_list<std::pair<std::string, std::string>>;

    const std::filesystem::path& Root() const { return m_folder.Path(); }

    // The folder "devices/<path>" with the attributes; returns its full path.
    std::filesystem::path Device(const std::string& path, Attributes attributes = {}) const {
        const std::filesystem::path folder = m_folder / "devices" / path;
        std::filesystem::create_directories(folder);
        for (const auto& [name, value] : attributes) m_folder.Write(folder / name, value + "\n");
        return folder;
    }
    // A USB device folder and its link in bus/usb/devices.
    std::filesystem::path USBDevice(const std::string& path, Attributes attributes = {}) const {
        const std::filesystem::path folder = Device(path, attributes);
        Link("bus/usb/devices/" + folder.filename().string(), "../../../devices/" + path);
        return folder;
    }
    // A link at `at` (below the root) to `target` (relative to the link's folder).
    void Link(const std::filesystem::path& at, const std::filesystem::path& target) const {
        const std::filesystem::path link = m_folder / at;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_directory_symlink(target, link);
    }
    void Remove(const std::filesystem::path& at) const { std::filesystem::remove_all(m_folder / at); }

private:
    TempFolder m_folder;
};

}  // namespace qdrm::test
