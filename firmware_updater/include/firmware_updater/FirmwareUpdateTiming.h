#pragma once
// The waits of a firmware update. The defaults are what real hubs need; tests pass
// shorter ones.
#include <chrono>
#include <cstddef>

namespace qdrm::firmware_updater {

struct FirmwareUpdateTiming {
    using ms = std::chrono::milliseconds;
    // The command line: a prompt is awaited this long per attempt, and a reply this long
    // after each piece of it, for at most `replyLimit` in all.
    ms promptWindow{2000};
    ms replyLimit{30000};
    int attempts = 3;
    ms afterCommand{20};
    ms afterDisplayUpdate{50};
    // Bootloader replies: display boards are slower. A reply that keeps trickling in
    // gives up after four times the time-out.
    ms pcpTimeout{6000};
    ms displayPcpTimeout{20000};
    // Display boards take long packets in pieces, with a pause per byte after each.
    std::size_t displayPieceSize = 200;
    ms displayByteDelay{10};
    ms beforeVerify{100};
    ms beforeReboot{100};
    ms afterReboot{20};
};

}  // namespace qdrm::firmware_updater
