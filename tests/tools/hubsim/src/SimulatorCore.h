#pragma once
// The state of one simulated hub, shared by its owner's thread and the serving loop.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "HubCommandLine.h"
#include "SimulatedBootloader.h"
#include "hubsim/HubSimulator.h"

namespace qdrm::hubsim {

struct SimulatorCore {
    using Clock = std::chrono::steady_clock;

    explicit SimulatorCore(HubModel model) : m_model(std::move(model)), m_commandLine(m_model) {}

    // Loop side; each takes m_mutex. `fd` is the descriptor the loop polled.
    // The descriptor to poll (-1 for none) and its events.
    int PollFd(short& events);
    // Handles waiting input and writes what is due; the next time it wants to run.
    Clock::time_point Service(Clock::time_point now);
    void OnReadable(int fd);
    void OnWritable(int fd);
    void OnHangUp(int fd);
    void OnSlaveOpened();
    void OnSlaveClosed();

    // Owner side, with m_mutex held.
    bool OpenMaster();
    // With `keepNumber`, the old terminal's number stays taken while the simulator lives.
    void CloseMaster(bool keepNumber = true);
    // Schedules output `delay` after `base` (and after what is queued already).
    void Queue(std::string_view text, std::chrono::milliseconds delay, Clock::time_point base = Clock::now());

    std::uint64_t m_id = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;  // a command was logged, or the output all written
    HubModel m_model;
    HubCommandLine m_commandLine;
    Faults m_faults;
    PromptMode m_mode = PromptMode::Normal;

    int m_master = -1;
    // The terminals of closed masters, held open so that their numbers are not handed to
    // another program while a client may still try an old path (a link retrying a name
    // that still leads there): it would reach that program's hub, and take it. The
    // oldest go past a few.
    std::deque<int> m_heldSlaves;
    std::string m_slavePath;
    int m_watch = -1;
    bool m_hungUp = false;
    bool m_writeBlocked = false;
    unsigned m_opens = 0;
    // Opens of the terminal less its closes, and the most seen at once.
    int m_openNow = 0;
    int m_mostOpenAtOnce = 0;
    unsigned m_reboots = 0;
    std::function<void()> m_onReboot;  // told after each reboot, when set
    std::uint64_t m_bytesReceived = 0;
    pid_t m_holder = -1;

    std::string m_input;  // received, not yet handled
    std::string m_line;   // the command being typed
    std::string m_silentLine;  // what a silent hub missed of the current line, for the log
    bool m_afterCarriageReturn = false;
    struct Chunk {
        Clock::time_point m_due;
        std::string m_bytes;
    };
    std::deque<Chunk> m_output;
    Clock::time_point m_silentUntil{};
    bool m_rebooting = false;
    Clock::time_point m_nextFrame{};
    Clock::time_point m_now{};  // of the Service call that handles input
    SimulatedBootloader m_bootloader;
    std::vector<std::string> m_commands;

private:
    void HandleByte(char byte, Clock::time_point now);
    void HandleLine(const std::string& line, Clock::time_point now);
    void HandleCtrlC();
    // Bootloader traffic (SimulatorBoot.cpp).
    void HandleBootByte(unsigned char byte, Clock::time_point now);
    void Log(std::string entry);
    std::chrono::milliseconds DelayFor(const std::string& command) const;
    const std::vector<std::string>* OverrideFor(const std::string& command) const;
    // Garbles the reply's first line when the command's garbling pattern says so.
    void GarbleReply(const std::string& command, std::vector<std::string>& lines);
    void Reboot(Clock::time_point now);
    // The line drops as if the cable were pulled: the port hangs up and goes away.
    void HangUp();
    bool WriteDue(Clock::time_point now);
};

}  // namespace qdrm::hubsim
