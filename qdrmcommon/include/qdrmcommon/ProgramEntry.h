#pragma once
// What the entries of both services do alike: the stop signals, the guarded start-up,
// the banner and version lines, and the exit status.
#include <boost/system/error_code.hpp>
#include <functional>

namespace qdrm::common {

inline constexpr const char* kMakerWebAddress = "https://quendarium.example/";

// Blocks SIGINT and SIGTERM in the calling thread; every thread started later inherits
// the mask, so that the stop signals reach only the main loop, which lets them in while
// it waits. Call first in main.
void BlockStopSignals();
// Runs the start-up and returns its status: an exception is printed as "Error starting
// up : ..." and gives 1; a crash ends the process at once with 1.
int RunStartupGuarded(const std::function<int()>& startup);
// An empty line, the program's name and version, the rights notice and the web address.
void PrintBanner(const char* programName);
// "Development branch : ..." (unless a release build) and "Full Version : ...".
void PrintVersion();
// 0 for success; a failure never ends with 0, whatever its code's value.
int ExitStatus(const boost::system::error_code& ec);

}  // namespace qdrm::common
