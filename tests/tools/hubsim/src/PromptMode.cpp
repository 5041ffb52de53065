/*
 * Holds the prompt text of each mode and the words that select a mode.
 */
#include "hubsim/PromptMode.h"

namespace qdrm::hubsim {

std::string_view PromptText(PromptMode mode) {
    switch (mode) {
        case PromptMode::Normal: return ">> ";
        case PromptMode::Boot: return "boot>> ";
        case PromptMode::Display: return "bootd>> ";
        case PromptMode::Proxy: return "bootp>> ";
        case PromptMode::Packet: return "";
    }
    // Reached only by a value outside the enumerators, which gets the normal prompt.
    return ">> ";
}

// Words match exactly, case included; an unknown word returns false and leaves mode untouched.
bool PromptModeFromWord(std::string_view word, PromptMode& mode) {
    if (word == "normal") mode = PromptMode::Normal;
    else if (word == "boot") mode = PromptMode::Boot;
    else if (word == "bootd") mode = PromptMode::Display;
    else if (word == "bootp") mode = PromptMode::Proxy;
    else if (word == "pcp") mode = PromptMode::Packet;
    else return false;
    return true;
}

}  // namespace qdrm::hubsim
