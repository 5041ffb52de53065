#pragma once
// The programmable boards of a hub. The command line uses the same numbers for the
// prompt it shows: 0 the normal prompt, else the bootloader prompt of that board.
#include <cstdint>

namespace qdrm::api {

enum class FirmwareType : std::uint32_t {
    None = 0,          // as a prompt: the normal command line
    MainBoard = 1,     // "un", bootloader prompt "boot>> "
    DisplayBoard = 2,  // "db", bootloader prompt "bootd>> "
    ProxyBoard = 4,    // "mc", bootloader prompt "bootp>> "
    All = 7,
};

}  // namespace qdrm::api
