#pragma once
// The "--zip-logs" job: every file of the log folder into one zip archive.
#include <string>

namespace qdrm {

// Writes "quendarium-logs-<local time>.zip" into `folder` (empty: the working folder;
// a leading "~" stands for the home folder) and reports the outcome on standard output.
void ZipLogs(const std::string& folder);

}  // namespace qdrm
