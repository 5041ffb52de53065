#pragma once
// A position in the computer's USB tree: the bus in the top byte, then one port
// number per hop in the four-bit groups from bits 23..20 downwards. The path ends at
// the first zero group; a location whose low 24 bits are zero is a host controller.
// Printed as eight hexadecimal digits.
#include <cstdint>

namespace qdrm::api {

using LocationID = std::uint32_t;

// No location: a node not mapped to the USB tree, or a missing USB 3 half.
inline constexpr LocationID InvalidLocationID = 0xFFFFFFFFu;

// True when the location names at least one hop below its bus.
constexpr bool HasFirstHop(LocationID location) {
    return location != InvalidLocationID && (location & 0x00F00000u) != 0;
}

// The number of hops: non-zero groups counted from bits 23..20 downwards.
constexpr int GetLocationIDDepth(LocationID location) {
    int depth = 0;
    for (int shift = 20; shift >= 0 && ((location >> shift) & 0xFu) != 0; shift -= 4) ++depth;
    return depth;
}

// The location with its last hop removed; none for a location without a hop.
constexpr LocationID GetParentLocationID(LocationID location) {
    if (!HasFirstHop(location)) return InvalidLocationID;
    for (int shift = 16; shift >= 0; shift -= 4) {
        if (((location >> shift) & 0xFu) == 0) return location & ~(0xFu << (shift + 4));
    }
    return location & ~0xFu;  // all six hops used
}

// The port number of the last hop; 0 for a location without a hop.
constexpr unsigned GetLastHop(LocationID location) {
    if (!HasFirstHop(location)) return 0;
    const int depth = GetLocationIDDepth(location);
    return (location >> (24 - 4 * depth)) & 0xFu;
}

// The location one hop further, through `port` (1 to 15); none when the location
// has no room for another hop.
constexpr LocationID GetChildLocationID(LocationID location, unsigned port) {
    if (location == InvalidLocationID || port < 1 || port > 15) return InvalidLocationID;
    const int depth = GetLocationIDDepth(location);
    if (depth >= 6) return InvalidLocationID;
    return location | (port << (20 - 4 * depth));
}

}  // namespace qdrm::api
