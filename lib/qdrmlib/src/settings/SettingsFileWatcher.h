#pragma once
// The settings file watched while a save it refused waits: any change of the file (mended,
// replaced, removed) tries the save again.
#include <filesystem>
#include <functional>

#include "qdrmlib/FileSystemWatcher.h"

namespace qdrm::lib {

class SettingsFileWatcher : public FileSystemWatcher {
public:
    SettingsFileWatcher(const std::filesystem::path& file, std::function<void()> changed);
    ~SettingsFileWatcher() override;

    void OnFolderChanged(const std::filesystem::path& path, FileSystemWatcherEvent event) override;

private:
    const std::function<void()> m_changed;
};

}  // namespace qdrm::lib
