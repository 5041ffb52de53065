#pragma once
// The bootloaders of a simulated hub's boards, as tests see them: what each board holds
// after a flash, and the faults a test can make them show.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qdrm::hubsim {

enum class BootBoard { Main, Display, Proxy };

// The steps of a flash, by the packet that starts each.
enum class BootStep { Init, Erase, Write, Check };

struct BootFault {
    enum class Kind {
        Code,        // answers with m_code instead of its own result
        Silent,      // answers nothing
        ErrorReply,  // a reply that fails: an error status (version 2), a bad checksum (version 1)
        Drop,        // the line drops: the port hangs up, as when a cable is pulled
        Corrupt,     // writes the block damaged, so that the final check fails
        Stall,       // a version-1 erase makes no progress while the fault stands
    };
    BootStep m_step = BootStep::Write;
    Kind m_kind = Kind::Code;
    int m_code = 0;
    // For writes: the block it hits (counted from 0 after the erase), -1 for every block.
    int m_block = -1;
};

// What one board's bootloader holds.
struct BootImage {
    // The program bytes written since the last erase.
    std::string m_image;
    // Of the last initialisation.
    std::string m_atValue;
    std::string m_ktvect;
    bool m_erased = false;
    // The last check found the image whole; a reboot then starts the new version.
    bool m_verified = false;
    unsigned m_erases = 0;
    unsigned m_blocks = 0;
    unsigned m_checks = 0;
    unsigned m_reboots = 0;
};

struct BootloaderRecord {
    std::map<BootBoard, BootImage> m_boards;
    // Version-1 erase progress requests answered.
    unsigned m_progressRequests = 0;
    std::uint64_t m_packets = 0;
};

}  // namespace qdrm::hubsim
