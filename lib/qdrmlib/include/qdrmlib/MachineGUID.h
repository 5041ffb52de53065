#pragma once
// The identity of this machine.
#include <string>

namespace qdrm::lib {

// The machine's id from /etc/machine-id (or D-Bus's copy): 32 lower-case hexadecimal
// digits; empty when there is none or it is not such a text.
std::string GetMachineGUID();

}  // namespace qdrm::lib
