#pragma once
// The program after its process-wide set-up: banner, command line, and either one short
// job or the service itself.

namespace qdrm {

inline constexpr const char* kDisplayName = "Quendarium Hub API";

// Returns the exit status.
int mainStartup(int argc, char** argv);

}  // namespace qdrm
