#pragma once
// Program configuration done first in each service's entry.
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <string>

#include "qdrmcommon/PathRules.h"

namespace qdrm::common {

// Records the application version, fixes the settings, logging and crash-report folders
// (qdrm::lib::Settings) and removes crash reports of other versions. When a folder
// cannot be used, `failedFolder` names it, `ec` tells why, and start-up must stop.
bool ConfigurePaths(std::filesystem::path& failedFolder, boost::system::error_code& ec);
// The same with the given facts of the process instead of its own.
bool ConfigurePaths(const PathEnvironment& environment, std::filesystem::path& failedFolder,
                    boost::system::error_code& ec);

// The address of the user manual, given in the detail replies of the services.
std::string GetDocumentationFilename();

}  // namespace qdrm::common
