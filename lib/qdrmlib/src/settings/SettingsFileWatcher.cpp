/*
 * Passes each event of the watched file on to one callback, whatever path or event it carries.
 */
#include "SettingsFileWatcher.h"

#include <utility>

namespace qdrm::lib {

SettingsFileWatcher::SettingsFileWatcher(const std::filesystem::path& file, std::function<void()> changed)
    : FileSystemWatcher(file), m_changed(std::move(changed)) {
    Start();
}

// Detaches while m_changed still exists; members die before the base destructor runs.
SettingsFileWatcher::~SettingsFileWatcher() { Detach(); }

void SettingsFileWatcher::OnFolderChanged(const std::filesystem::path& /*path*/, FileSystemWatcherEvent /*event*/) {
    m_changed();
}

}  // namespace qdrm::lib
