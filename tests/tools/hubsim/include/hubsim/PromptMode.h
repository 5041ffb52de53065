#pragma once
// Which command line a simulated hub shows.
#include <string_view>

namespace qdrm::hubsim {

enum class PromptMode {
    Normal,   // ">> "
    Boot,     // the main board's bootloader, "boot>> "
    Display,  // the display board's bootloader, "bootd>> "
    Proxy,    // the proxy board's bootloader, "bootp>> "
    Packet,   // the main bootloader's binary packet mode: no prompt, Ctrl-C leaves it for "boot>> "
};

std::string_view PromptText(PromptMode mode);
// "normal", "boot", "bootd", "bootp", "pcp"; false for other words.
bool PromptModeFromWord(std::string_view word, PromptMode& mode);

}  // namespace qdrm::hubsim
