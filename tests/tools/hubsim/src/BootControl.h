#pragma once
// The "boot" lines of the control language: faults of the boards' bootloaders and what
// they hold (see ControlLanguage.h).
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::hubsim {

class HubSimulator;

std::string BootCommand(HubSimulator& simulator, const std::vector<std::string_view>& words);

}  // namespace qdrm::hubsim
