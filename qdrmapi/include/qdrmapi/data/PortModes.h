#pragma once
// The vocabulary of a hub port: its modes, the side of its USB location, its
// gate commands and its error breakdown.
#include <cstdint>

namespace qdrm::api::data {

// A port mode as the hub's mode command letter.
enum class SetPortMode : char {
    None = 0,
    Sync = 's',
    Charge = 'c',
    Biased = 'b',
    Off = 'o',
};

// A port mode reduced to what clients are shown and may ask for.
enum class SanitisedPortMode : std::int32_t {
    None = 0,
    Off = 1,
    Sync = 2,
    On = 2,  // power-delivery hubs have no sync mode; their ports are on
    Charge = 3,
    Biased = 4,
};

// Which location of a port: USB3 picks the USB 3 side, anything else USB 2; Current
// asks for the location of the device attached to the port.
enum class PortType : std::int32_t {
    Current = 0,
    USB2 = 1,
    USB3 = 2,
};

// Commands for the mechanical gate in front of a port.
enum class GateControl : char {
    Open = 'o',
    Close = 'c',
    Stop = 's',
};

// Bits of a port's error breakdown, one byte per port.
enum PortErrorFlags : std::uint8_t {
    PortErrorGeneral = 1,
    PortErrorMinKeepOut = 2,
    PortErrorOverTemperature = 4,
    PortErrorDischarge = 8,
    PortErrorOverVoltage = 16,
    PortErrorBackVoltage = 32,
    PortErrorOverCurrent = 64,
};

}  // namespace qdrm::api::data
