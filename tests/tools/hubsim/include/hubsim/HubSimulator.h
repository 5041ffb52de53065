#pragma once
// A hub's command line played on a pseudo-terminal: the service (or a person with a
// terminal program) opens the slave side as it would a hub's serial port. The
// simulator owns only the master side; the slave stays free for the one who opens it.
// Every simulator of a process is served by one shared thread, so racks of them are cheap.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hubsim/Bootloader.h"
#include "hubsim/HubModel.h"
#include "hubsim/PromptMode.h"

namespace qdrm::hubsim {

struct SimulatorCore;

// How the hub's output is split into writes.
enum class Chunking {
    Burst,  // everything for one input at once
    Line,   // one write per line, m_chunkDelay apart
    Byte,   // one write per byte, m_chunkDelay apart
};

struct Faults {
    bool m_silent = false;    // hears nothing: what it receives meanwhile is lost, as on a dead line
    bool m_garbage = false;   // answers every line with text that holds no prompt
    bool m_liveView = false;  // shows a live screen (escape sequences) until Ctrl-C
    Chunking m_chunking = Chunking::Burst;
    std::chrono::milliseconds m_chunkDelay{2};
    // Time between a command's echo and its reply: for every command, or by command
    // text (an exact text first, then the first word). The prompt that answers an empty
    // line waits only for a delay set for "".
    std::chrono::milliseconds m_replyDelay{0};
    std::map<std::string, std::chrono::milliseconds> m_commandDelays;
    // Replies that replace the hub's own, by command text (exact first, then the first
    // word): malformed replies and error lines.
    std::map<std::string, std::vector<std::string>> m_replies;
    // Replies garbled by command text (exact first, then the first word), in turn by the
    // pattern's letters: 'x' garbled (the first line cut in half and ended in noise), '.'
    // whole; the pattern starts over at its end.
    struct Garbling {
        std::string m_pattern;
        std::size_t m_next = 0;
    };
    std::map<std::string, Garbling> m_garbled;
    // When set, the next command is answered by this line alone (a fatal hub error).
    std::string m_fatalLine;
    // Lines (an exact text, or a first word) on which the port hangs up as the hub takes
    // them, as a cable pulled before it answers: the hub got the line (a reboot restarts
    // it), and the port is gone until it is plugged in again.
    std::set<std::string> m_hangUpOn;
    // How long the hub stays silent while it reboots; what is typed meanwhile is lost.
    std::chrono::milliseconds m_rebootSilence{300};
    // Failures of the boards' bootloaders, the first that matches a step counting.
    std::vector<BootFault> m_bootFaults;
};

class HubSimulator {
public:
    explicit HubSimulator(HubModel model);
    ~HubSimulator();
    HubSimulator(const HubSimulator&) = delete;
    HubSimulator& operator=(const HubSimulator&) = delete;

    // The path to open, e.g. "/dev/pts/7"; empty when no pseudo-terminal could be made.
    std::string SlavePath() const;

    HubModel Model() const;
    void Modify(const std::function<void(HubModel&)>& change);
    Faults GetFaults() const;
    void ModifyFaults(const std::function<void(Faults&)>& change);
    PromptMode GetPromptMode() const;
    void SetPromptMode(PromptMode mode);

    // Writes `bytes` now, as output the hub sends unasked.
    void Emit(std::string_view bytes);
    // Waits until everything queued so far has been written to the terminal, where the
    // slave side can read it (or was dropped as the line hung up); true when it was within
    // `limit`.
    bool WaitUntilWritten(std::chrono::milliseconds limit) const;

    // Every command line received (Ctrl-C as "^C", a binary packet as "<pcp>"), in order.
    std::vector<std::string> Commands() const;
    void ClearCommands();
    // Waits until `command` was received; true when it was within `limit`.
    bool WaitForCommand(std::string_view command, std::chrono::milliseconds limit) const;
    // What the boards' bootloaders hold and have been asked.
    BootloaderRecord GetBootloader() const;
    // How often the slave side has been opened (by anyone).
    unsigned SlaveOpens() const;
    // The most holders the slave side had at once, by its opens and closes (two opens
    // that come faster than the serving thread looks may count as one).
    int MostOpenersAtOnce() const;
    // How often the hub has rebooted (a reboot command, a main board's new firmware).
    unsigned Reboots() const;
    // Calls `told` after each reboot from now on, on the simulator's thread and under its
    // lock: `told` must be quick and call nothing of the simulator's.
    void OnReboot(std::function<void()> told);
    std::uint64_t BytesReceived() const;

    // Unplugging closes the master: an open slave hangs up and its path disappears.
    // Plugging in again makes a new pseudo-terminal, normally under another path.
    void Unplug();
    bool Replug();
    bool IsPlugged() const;
    // A child process that holds the slave open, as another program would.
    bool HoldPort();
    void ReleasePort();

    // One line of the text control language (see ControlLanguage.h); "ok", text asked
    // for, or "error: " and why.
    std::string Control(std::string_view line);

private:
    std::shared_ptr<SimulatorCore> m_core;
};

}  // namespace qdrm::hubsim
