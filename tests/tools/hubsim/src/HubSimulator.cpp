/*
 * Puts a locked front on one SimulatorCore, which is shared with SimulatorLoop. Getters copy
 * values out under the core's mutex, and changes the loop must notice go through ChangeAndWake.
 * The two waiting methods sleep on m_changed until their condition holds or the limit passes.
 * Construction opens the master side and registers the core, Unplug and Replug close and reopen
 * it, and a child process can hold the slave path open.
 */
#include "hubsim/HubSimulator.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <utility>

#include "ControlLanguage.h"
#include "SimulatorCore.h"
#include "SimulatorLoop.h"

extern char** environ;

namespace qdrm::hubsim {

namespace {

// Ids are the key for leaving the loop again; the atomic keeps them distinct when simulators are
// made on several threads.
std::atomic<std::uint64_t> g_nextId{1};

// A change from the owner's side, then a nudge so that the loop looks at it.
template <typename Change>
void ChangeAndWake(SimulatorCore& core, Change&& change) {
    {
        std::lock_guard lock(core.m_mutex);
        change();
    }
    // Runs after the inner scope has released the mutex, so a loop that wakes at once need not
    // wait for this thread.
    SimulatorLoop::Instance().Wake();
}

}  // namespace

HubSimulator::HubSimulator(HubModel model) : m_core(std::make_shared<SimulatorCore>(std::move(model))) {
    m_core->m_id = g_nextId.fetch_add(1);
    {
        std::lock_guard lock(m_core->m_mutex);
        m_core->OpenMaster();
    }
    // Comes last, so the core has its id and has tried to open its master before the loop learns
    // of it.
    SimulatorLoop::Instance().Register(m_core);
}

HubSimulator::~HubSimulator() {
    // Leaves the loop before the master closes. ReleasePort locks the mutex itself, so it has to
    // run before the lock below is taken.
    SimulatorLoop::Instance().Unregister(m_core->m_id);
    ReleasePort();
    std::lock_guard lock(m_core->m_mutex);
    m_core->CloseMaster(false);
}

std::string HubSimulator::SlavePath() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_master >= 0 ? m_core->m_slavePath : std::string();
}

HubModel HubSimulator::Model() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_model;
}

// The callback runs with the mutex held, so calls from other threads wait until it returns.
void HubSimulator::Modify(const std::function<void(HubModel&)>& change) {
    ChangeAndWake(*m_core, [&] { change(m_core->m_model); });
}

Faults HubSimulator::GetFaults() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_faults;
}

void HubSimulator::ModifyFaults(const std::function<void(Faults&)>& change) {
    ChangeAndWake(*m_core, [&] { change(m_core->m_faults); });
}

PromptMode HubSimulator::GetPromptMode() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_mode;
}

void HubSimulator::SetPromptMode(PromptMode mode) {
    ChangeAndWake(*m_core, [&] { m_core->m_mode = mode; });
}

void HubSimulator::Emit(std::string_view bytes) {
    ChangeAndWake(*m_core, [&] { m_core->Queue(bytes, {}); });
}

// The wait gives up the mutex while it sleeps, so output can drain. False means bytes were still
// queued at the limit.
bool HubSimulator::WaitUntilWritten(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_core->m_mutex);
    return m_core->m_changed.wait_for(lock, limit, [&] { return m_core->m_output.empty(); });
}

std::vector<std::string> HubSimulator::Commands() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_commands;
}

void HubSimulator::ClearCommands() {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_commands.clear();
}

// Commands already recorded count too, so a wait for a fresh one needs ClearCommands before the
// command is sent. The match is on the whole text.
bool HubSimulator::WaitForCommand(std::string_view command, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_core->m_mutex);
    return m_core->m_changed.wait_for(lock, limit, [&] {
        for (const std::string& received : m_core->m_commands)
            if (received == command) return true;
        return false;
    });
}

BootloaderRecord HubSimulator::GetBootloader() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_bootloader.Record();
}

unsigned HubSimulator::SlaveOpens() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_opens;
}

int HubSimulator::MostOpenersAtOnce() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_mostOpenAtOnce;
}

unsigned HubSimulator::Reboots() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_reboots;
}

void HubSimulator::OnReboot(std::function<void()> told) {
    std::lock_guard lock(m_core->m_mutex);
    m_core->m_onReboot = std::move(told);
}

std::uint64_t HubSimulator::BytesReceived() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_bytesReceived;
}

void HubSimulator::Unplug() {
    ChangeAndWake(*m_core, [&] { m_core->CloseMaster(); });
}

bool HubSimulator::Replug() {
    bool opened = false;
    // All of this happens under one lock, so no one sees a half-reset hub. Unfinished input is
    // dropped and the prompt returns to normal, while the model and the recorded commands stay.
    ChangeAndWake(*m_core, [&] {
        m_core->CloseMaster();
        m_core->m_input.clear();
        m_core->m_line.clear();
        m_core->m_mode = PromptMode::Normal;
        opened = m_core->OpenMaster();
    });
    return opened;
}

bool HubSimulator::IsPlugged() const {
    std::lock_guard lock(m_core->m_mutex);
    return m_core->m_master >= 0;
}

// Starts a child that keeps the slave open as its standard input until ReleasePort. Returns false
// if there already is a holder, the hub is unplugged or the spawn fails.
bool HubSimulator::HoldPort() {
    std::lock_guard lock(m_core->m_mutex);
    if (m_core->m_holder > 0 || m_core->m_master < 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_NOCTTY keeps the slave from becoming the child's controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, m_core->m_slavePath.c_str(), O_RDWR | O_NOCTTY, 0);
    char sleep[] = "sleep";
    char forever[] = "infinity";
    char* argv[] = {sleep, forever, nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    m_core->m_holder = pid;
    return true;
}

void HubSimulator::ReleasePort() {
    pid_t holder = -1;
    {
        std::lock_guard lock(m_core->m_mutex);
        // Taking the pid and clearing it in one step means only one caller gets to kill and reap
        // the child, and the wait happens outside the lock.
        holder = std::exchange(m_core->m_holder, -1);
    }
    // Must come before kill, where a pid of -1 would address every process the user may signal.
    if (holder <= 0) return;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

std::string HubSimulator::Control(std::string_view line) { return ApplyControl(*this, line); }

}  // namespace qdrm::hubsim
