#pragma once
// A new pseudo-terminal whose master end the simulator keeps: non-blocking, closed on
// exec, and raw, so that nothing the simulated device writes is echoed back or changed
// on its way (settings made on the master apply to the slave).
#include <string>

namespace qdrm::hubsim {

// The master's descriptor, with the slave's path in `slavePath`; -1 when none could be had.
int OpenRawPseudoTerminal(std::string& slavePath);

}  // namespace qdrm::hubsim
