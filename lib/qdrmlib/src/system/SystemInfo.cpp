#include "qdrmlib/SystemInfo.h"

#include <ctime>

namespace qdrm::lib {

std::chrono::microseconds SystemInfo::GetTimeSinceBoot() {
    // The boot-time clock counts from start-up, suspended time included.
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(now.tv_sec) +
                                                                 std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace qdrm::lib
