/*
 * Carries out the "boot" control line, which sets up, clears or reports on the simulated
 * bootloaders. "clear" and "status" are handled first and return at once; the other forms fill in
 * one BootFault, word by word. Only when the whole line has been understood is the fault appended
 * to the simulator's list, so a bad line changes nothing. Faults add up until "boot clear".
 */
#include "BootControl.h"

#include <cstdio>

#include "HubCommandLine.h"
#include "hubsim/HubSimulator.h"
#include "hubsim/SimulatedFirmware.h"

namespace qdrm::hubsim {

namespace {

// Leaves `step` as it was when the word is unknown.
bool ParseStep(std::string_view word, BootStep& step) {
    if (word == "init") step = BootStep::Init;
    else if (word == "erase") step = BootStep::Erase;
    else if (word == "write") step = BootStep::Write;
    else if (word == "check") step = BootStep::Check;
    else return false;
    return true;
}

const char* BoardName(BootBoard board) {
    switch (board) {
        case BootBoard::Main: return "main";
        case BootBoard::Display: return "display";
        case BootBoard::Proxy: return "proxy";
    }
    return "?";
}

}  // namespace

// `next` is the index of the first unread word. For "boot code write 7 2" it moves from 2 to 5:
// step Write, code 7, block 2.
std::string BootCommand(HubSimulator& simulator, const std::vector<std::string_view>& words) {
    static constexpr const char* kUsage =
        "error: boot <code <step> <result>|silent <step>|error <step>|bad-magic|crc|drop> [block], boot stall, "
        "boot clear, boot status";
    if (words.size() < 2) return kUsage;
    const std::string_view what = words[1];
    if (what == "clear" && words.size() == 2) {
        simulator.ModifyFaults([](Faults& faults) { faults.m_bootFaults.clear(); });
        return "ok";
    }
    if (what == "status" && words.size() == 2) {
        // Record and model are two separate copies, so a hub busy flashing may change between
        // them.
        const BootloaderRecord record = simulator.GetBootloader();
        const HubModel model = simulator.Model();
        std::string text;
        for (const auto& [board, image] : record.m_boards) {
            char line[160];
            // The longest line stays under 80 characters, well within the buffer.
            std::snprintf(line, sizeof line, "%s bytes %zu crc %08X checked %s reboots %u", BoardName(board),
                          image.m_image.size(), SimulatedCrc(image.m_image), image.m_verified ? "yes" : "no",
                          image.m_reboots);
            text += (text.empty() ? "" : "\n") + std::string(line);
        }
        text += (text.empty() ? "" : "\n") + std::string("firmware ") + model.m_firmware + " display " +
                model.m_displayFirmware + " proxy " + model.m_proxyFirmware;
        return text;
    }

    // Starts as a write fault on every block, which "bad-magic", "crc" and "drop" rely on.
    BootFault fault;
    std::size_t next = 2;
    if (what == "code" || what == "silent" || what == "error") {
        if (words.size() <= next || !ParseStep(words[next++], fault.m_step)) return kUsage;
        fault.m_kind = what == "code" ? BootFault::Kind::Code
                       : what == "silent" ? BootFault::Kind::Silent
                                          : BootFault::Kind::ErrorReply;
        long long code = 0;
        if (what == "code" && (words.size() <= next || !ParseNumber(words[next++], code))) return kUsage;
        fault.m_code = static_cast<int>(code);
    } else if (what == "bad-magic") {
        fault.m_kind = BootFault::Kind::Code;
        // Same fault as "boot code write 1".
        fault.m_code = 1;
    } else if (what == "crc") {
        fault.m_kind = BootFault::Kind::Corrupt;
    } else if (what == "drop") {
        fault.m_kind = BootFault::Kind::Drop;
    } else if (what == "stall" && words.size() == 2) {
        // The size test keeps a block number from following; "boot stall 3" gets the usage text.
        fault.m_kind = BootFault::Kind::Stall;
        fault.m_step = BootStep::Erase;
    } else {
        return kUsage;
    }
    if (words.size() > next) {
        long long block = 0;
        // Negative numbers are refused because -1 stands for every block, which is asked for by
        // leaving the number out.
        if (!ParseNumber(words[next++], block) || block < 0) return "error: bad block number";
        fault.m_block = static_cast<int>(block);
    }
    // A word is left over, as the 9 in "boot crc 2 9".
    if (words.size() > next) return kUsage;
    simulator.ModifyFaults([&](Faults& faults) { faults.m_bootFaults.push_back(fault); });
    return "ok";
}

}  // namespace qdrm::hubsim
