#pragma once
// The recorder program after its process-wide set-up: banner, command line, and then
// the version or help text, the install or removal of the service, or the service itself.

namespace qdrm {

inline constexpr const char* kRecorderDisplayName = "Quendarium Recorder API";

// Returns the exit status.
int RecorderMainStartup(int argc, char** argv);

}  // namespace qdrm
