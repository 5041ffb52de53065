#pragma once
// Where a reading that a hub may give stands for its clients: one answer, so that a
// client is told a reading it may wait for from one that is old or one the hub refuses.
#include <cstddef>
#include <cstdint>

namespace qdrm::api {

enum class ReadingState : std::uint8_t {
    Current,     // read from the hub in this session, and followed since
    Awaited,     // being read (again): a short wait may bring it
    NotCurrent,  // its replies keep failing, or the hub stopped answering: not refreshed
    Refused,     // the hub's firmware refuses the command
};

// The readings a hub's records hold that clients are answered from: whether each is
// current is decided by one function (Device::GetReadingState) from the same causes.
enum class HeldReading : std::uint8_t {
    PortStates,     // "state"
    Health,         // "health"
    Gates,          // "proxy state"
    Identity,       // "id"
    ProxyIdentity,  // "proxy id"
    Settings,       // "settings_display"
};
inline constexpr std::size_t kHeldReadings = 6;

// A set of held readings, one bit each.
using HeldReadings = std::uint8_t;
constexpr HeldReadings BitOf(HeldReading reading) {
    return static_cast<HeldReadings>(1u << static_cast<unsigned>(reading));
}
inline constexpr HeldReadings kEveryHeldReading = (1u << kHeldReadings) - 1;

}  // namespace qdrm::api
