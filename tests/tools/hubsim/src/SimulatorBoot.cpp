// The simulated hub's side of bootloader traffic: packets go to the boards'
// bootloaders, whose answers and restarts the hub then shows.
#include "SimulatorCore.h"

namespace qdrm::hubsim {

void SimulatorCore::HandleBootByte(unsigned char byte, Clock::time_point now) {
    SimulatedBootloader::Action action = m_bootloader.OnByte(byte, m_mode, m_model, m_faults.m_bootFaults);
    if (action.m_packet) Log("<pcp>");
    Queue(action.m_reply, {}, m_now);
    switch (action.m_after) {
        case SimulatedBootloader::After::Nothing: break;
        case SimulatedBootloader::After::RebootHub: Reboot(now); break;
        case SimulatedBootloader::After::RebootBoard:
            // The secondary board restarts behind the main board, whose command line is back.
            m_mode = PromptMode::Normal;
            break;
        case SimulatedBootloader::After::HangUp: HangUp(); break;
    }
}

}  // namespace qdrm::hubsim
