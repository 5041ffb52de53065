#pragma once
// The "--zip-logs" job: every file of the log folder into one zip archive.
#include <string>

namespace qdrm {

// Writes "quendarium-logs-<local time>.zip" into `folder` (empty: the working folder;
// a leading "~" stands for the home folder) and reports the outcome on standard output.
// The archive is readable by the owner's group at most, as the logs are. False when no
// archive was made: `folder` is no folder, there is no log, or zip failed.
bool ZipLogs(const std::string& folder);

}  // namespace qdrm
