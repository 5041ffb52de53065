#pragma once
// Facts about the computer the process runs on.
#include <chrono>

namespace qdrm::lib {

class SystemInfo {
public:
    // Time since the computer started (the log file header shows it).
    static std::chrono::microseconds GetTimeSinceBoot();
};

}  // namespace qdrm::lib
