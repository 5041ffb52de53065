// How the status page colours times and names notification kinds.
#include <string>

#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmcommon/NotificationType.h"

namespace qdrm::api {

using namespace std::chrono_literals;

// Both limits are strict: exactly 5 s left already gets the 93 colour and exactly 10 s the 92 one;
// an overdue, negative time gets 91.
const char* TimeLeftColour(std::chrono::nanoseconds left) {
    if (left < 5s) return "\033[91m";
    if (left < 10s) return "\033[93m";
    return "\033[92m";
}

// The reverse of TimeLeftColour, a long run being the bad case: exactly 5 s still gets 92, exactly
// 10 s gets 93.
const char* RunTimeColour(std::chrono::nanoseconds run) {
    if (run > 10s) return "\033[91m";
    if (run > 5s) return "\033[93m";
    return "\033[92m";
}

std::string NotificationNames(std::uint32_t mask) {
    const auto all = static_cast<std::uint32_t>(common::NotificationType::All);
    if ((mask & all) == all) return "all";
    std::string names;
    // Bits 1 to 2048 are tried from the lowest up, so a mask of 5 names bits 1 and 4. Higher bits
    // are ignored and a zero mask gives an empty string.
    for (std::uint32_t bit = 1; bit <= 2048; bit <<= 1) {
        if ((mask & bit) == 0) continue;
        if (!names.empty()) names += ", ";
        names += "\033[93m";
        names += common::GetNotificationTypeString(static_cast<common::NotificationType>(bit));
        names += "\033[39m";
    }
    return names;
}

}  // namespace qdrm::api
