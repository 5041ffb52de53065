#pragma once
// The bootloaders of a simulated hub's boards: they take the binary packets of either
// protocol version, keep what is written per board, and start the new version after a
// flash that checked out. Driven byte by byte by the simulator's serving loop.
#include <string>
#include <vector>

#include "hubsim/Bootloader.h"
#include "hubsim/HubModel.h"
#include "hubsim/PromptMode.h"

namespace qdrm::hubsim {

// Ctrl-C: breaks the hub's command line and leaves the bootloader's packet mode.
inline constexpr unsigned char kCtrlC = 0x03;

class SimulatedBootloader {
public:
    enum class After {
        Nothing,
        RebootHub,    // the main board restarts: the whole hub reboots
        RebootBoard,  // the display or proxy board restarts; the main board's command line is back
        HangUp,       // the line drops
    };
    struct Action {
        std::string m_reply;
        After m_after = After::Nothing;
        bool m_packet = false;  // a whole packet arrived
    };

    // A board erases this many blocks, a quarter of them per progress request.
    static constexpr unsigned kEraseBlocks = 16;
    // Writes beyond this many bytes are out of the flash's bounds.
    static constexpr std::size_t kFlashSize = 1024 * 1024;

    // True when the byte is bootloader traffic: any byte but Ctrl-C in packet mode; in a
    // bootloader's command line a start byte, the rest of its packet and, while a
    // version-1 erase runs, the progress requests.
    bool Takes(unsigned char byte, PromptMode mode) const;
    Action OnByte(unsigned char byte, PromptMode mode, HubModel& model, const std::vector<BootFault>& faults);
    // Forgets a packet half received and an erase in progress (Ctrl-C, a reboot).
    void Leave();
    const BootloaderRecord& Record() const { return m_record; }

private:
    Action OnPacket(BootBoard board, int version, HubModel& model, const std::vector<BootFault>& faults);
    Action OnEraseProgress(HubModel& model, const std::vector<BootFault>& faults);

    std::string m_packet;  // unescaped, after the start byte
    bool m_inPacket = false;
    bool m_escape = false;
    int m_version = 1;     // of the packet being received
    BootBoard m_board = BootBoard::Main;
    bool m_erasing = false;
    unsigned m_erased = 0;
    BootBoard m_erasingBoard = BootBoard::Main;
    BootloaderRecord m_record;
};

}  // namespace qdrm::hubsim
