#pragma once
// Reads the log configuration again whenever its file is created, changed or removed.
#include <filesystem>

#include "qdrmlib/FileSystemWatcher.h"

namespace qdrm::lib::logger {

class Logger;

class LoggerFileSystemWatcher : public FileSystemWatcher {
public:
    LoggerFileSystemWatcher(const std::filesystem::path& path, Logger* logger);
    ~LoggerFileSystemWatcher() override;

    void OnFolderChanged(const std::filesystem::path& path, FileSystemWatcherEvent event) override;

    Logger* const m_logger;
};

}  // namespace qdrm::lib::logger
