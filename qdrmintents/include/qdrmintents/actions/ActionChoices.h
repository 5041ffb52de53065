/*
 * Pairs each enumeration with an EnumTraits table holding the raw value and display texts of its
 * cases. CaseOf uses the enumerator's value as the index into that table, and FromRawValue turns a
 * matching index back into an enumerator. Enumerators and rows must therefore stay in the same
 * order, without explicit enumerator values that leave gaps.
 */
#pragma once
// The choice lists the actions offer: port modes, LED control modes and LED colours.
#include "qdrmintents/entities/Display.h"

namespace qdrm::intents {

// Charge has the value 2, so its row is cases[2] with the raw value "c".
enum class PortMode { Off, Sync, Charge, Biased };

template <>
struct EnumTraits<PortMode> {
    static constexpr std::string_view typeName = "Set Port Mode";
    // The raw values are single letters unrelated to the titles: Sync is shown as "On" but its raw
    // value is "s".
    static constexpr std::array<EnumCase, 4> cases{{
        {"o", "Off", "Turn the port off", ""},
        {"s", "On", "Turn the port on, and allow USB data.", ""},
        {"c", "Charge Only (Legacy)", "Enable charge only mode (Legacy hubs only).", ""},
        {"b", "Biased (Legacy)", "Turn the port off and detect device presence (Legacy hubs only).", ""},
    }};
};

enum class LEDControlMode { Off, On, Auto };

template <>
struct EnumTraits<LEDControlMode> {
    static constexpr std::string_view typeName = "Set LED Control Mode";
    // The array size must grow with the enumeration: too many rows do not compile, but a missing
    // one leaves an empty case at the end.
    static constexpr std::array<EnumCase, 3> cases{{
        {"off", "Off", "Turn off LED control", "circle"},
        {"on", "On", "Turn on LED control", "circle.fill"},
        {"auto", "Auto", "Turn on LED control. LEDs will automatically reset if a device is removed.", "circle.fill"},
    }};
};

// Inserting a colour shifts the values after it, so its row belongs at the same position; Magenta,
// value 5, reads cases[5].
enum class LEDColourRGB { Off, Red, Green, Blue, Yellow, Magenta, Cyan, White };

template <>
struct EnumTraits<LEDColourRGB> {
    static constexpr std::string_view typeName = "Set LED colour";
    static constexpr std::array<EnumCase, 8> cases{{
        {"off", "Off", "Turn the LED off", "circle"},
        {"red", "Red", "Set the LED to red", "circle.fill"},
        {"green", "Green", "Set the LED to green", "circle.fill"},
        {"blue", "Blue", "Set the LED to blue", "circle.fill"},
        {"yellow", "Yellow", "Set the LED to yellow", "circle.fill"},
        {"magenta", "Magenta", "Set the LED to magenta", "circle.fill"},
        {"cyan", "Cyan", "Set the LED to cyan", "circle.fill"},
        {"white", "White", "Set the LED to white", "circle.fill"},
    }};
};

}  // namespace qdrm::intents
