#include "SimulatorCore.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "RawPseudoTerminal.h"
#include "SimulatorLoop.h"

namespace qdrm::hubsim {

namespace {

constexpr auto kFrameInterval = std::chrono::milliseconds(200);
constexpr std::size_t kMaxLine = 4096;

std::string LiveFrame(const HubModel& model) {
    std::string frame = "\x1b[2J\x1b[H" + model.m_model + " " + model.m_serialNumber + " live view\r\n";
    for (std::size_t i = 0; i < model.PortCount(); ++i)
        frame += "\x1b[K Port " + std::to_string(i + 1) + ": " + std::to_string(model.m_ports[i].m_milliAmps) + " mA\r\n";
    return frame;
}

}  // namespace

bool SimulatorCore::OpenMaster() {
    std::string slavePath;
    const int master = OpenRawPseudoTerminal(slavePath);
    if (master < 0) return false;
    m_master = master;
    m_slavePath = std::move(slavePath);
    m_hungUp = false;
    m_writeBlocked = false;
    m_output.clear();
    m_openNow = 0;
    m_watch = SimulatorLoop::Instance().AddWatch(m_slavePath, m_id);
    return true;
}

void SimulatorCore::CloseMaster(bool keepNumber) {
    constexpr std::size_t kMostHeldNumbers = 16;
    while (!m_heldSlaves.empty() && (!keepNumber || m_heldSlaves.size() >= kMostHeldNumbers)) {
        ::close(m_heldSlaves.front());
        m_heldSlaves.pop_front();
    }
    if (m_master < 0) return;
    SimulatorLoop::Instance().RemoveWatch(m_watch);
    m_watch = -1;
    // Programs opening ptys all the time (parallel tests) would otherwise get this number
    // at once, and a client retrying the path would reach their terminal instead of none.
    if (keepNumber) {
        const int held = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (held >= 0) m_heldSlaves.push_back(held);
    }
    ::close(m_master);
    m_master = -1;
    m_output.clear();
}

int SimulatorCore::PollFd(short& events) {
    std::lock_guard lock(m_mutex);
    if (m_master < 0 || m_hungUp) return -1;
    events = POLLIN;
    if (m_writeBlocked) events |= POLLOUT;
    return m_master;
}

void SimulatorCore::OnReadable(int fd) {
    std::lock_guard lock(m_mutex);
    if (fd != m_master) return;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            m_bytesReceived += static_cast<std::uint64_t>(n);
            m_input.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EIO) m_hungUp = true;  // the slave was closed
        break;
    }
    if (m_hungUp) m_output.clear();
}

void SimulatorCore::OnWritable(int fd) {
    std::lock_guard lock(m_mutex);
    if (fd == m_master) m_writeBlocked = false;
}

void SimulatorCore::OnHangUp(int fd) {
    std::lock_guard lock(m_mutex);
    if (fd != m_master) return;
    // The loop's poll may be older than an opening that came since (its open event is read
    // once the terminals have been served): only a terminal closed now is hung up, else
    // nobody would hear the new client.
    pollfd now{m_master, POLLIN, 0};
    if (::poll(&now, 1, 0) < 0 || !(now.revents & (POLLHUP | POLLERR))) return;
    // Nobody has the slave open: what the hub prints now is lost, as on a closed port.
    m_hungUp = true;
    m_output.clear();
}

void SimulatorCore::OnSlaveOpened() {
    std::lock_guard lock(m_mutex);
    ++m_opens;
    m_mostOpenAtOnce = std::max(m_mostOpenAtOnce, ++m_openNow);
    m_hungUp = false;
    m_changed.notify_all();
}

void SimulatorCore::OnSlaveClosed() {
    std::lock_guard lock(m_mutex);
    if (m_openNow == 0) return;
    // The last opener went: what the hub still had to print goes to a closed port and is
    // lost, even when the port is opened again before the loop hears of the close (the
    // hang-up is then never seen).
    if (--m_openNow == 0) m_output.clear();
}

void SimulatorCore::Queue(std::string_view text, std::chrono::milliseconds delay, Clock::time_point base) {
    if (text.empty()) return;
    auto at = base + delay;
    if (!m_output.empty()) at = std::max(at, m_output.back().m_due);
    switch (m_faults.m_chunking) {
        case Chunking::Burst:
            if (!m_output.empty() && m_output.back().m_due == at) {
                m_output.back().m_bytes.append(text);
            } else {
                m_output.push_back({at, std::string(text)});
            }
            return;
        case Chunking::Line: {
            std::size_t start = 0;
            while (start < text.size()) {
                const std::size_t end = text.find('\n', start);
                const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
                m_output.push_back({at, std::string(text.substr(start, stop - start))});
                at += m_faults.m_chunkDelay;
                start = stop;
            }
            return;
        }
        case Chunking::Byte:
            for (const char c : text) {
                m_output.push_back({at, std::string(1, c)});
                at += m_faults.m_chunkDelay;
            }
            return;
    }
}

bool SimulatorCore::WriteDue(Clock::time_point now) {
    while (!m_output.empty() && m_output.front().m_due <= now && !m_writeBlocked) {
        std::string& bytes = m_output.front().m_bytes;
        const ssize_t n = ::write(m_master, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EAGAIN) {
                m_writeBlocked = true;
            } else {
                m_hungUp = true;
                m_output.clear();
            }
            return false;
        }
        bytes.erase(0, static_cast<std::size_t>(n));
        if (!bytes.empty()) {
            m_writeBlocked = true;
            return false;
        }
        m_output.pop_front();
        if (m_output.empty()) m_changed.notify_all();
    }
    return true;
}

SimulatorCore::Clock::time_point SimulatorCore::Service(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    auto next = Clock::time_point::max();
    if (m_master < 0) return next;
    m_now = now;
    if (m_rebooting) {
        // What is typed during the reboot is lost, as on a controller that resets.
        m_input.clear();
        if (now < m_silentUntil) return m_silentUntil;
        m_rebooting = false;
        Queue(std::string("\r\n") + std::string(PromptText(m_mode)), {}, now);
    }
    if (m_hungUp) {
        // Bytes that arrived before the line hung up still reach the hub (the last packet
        // of a flash, say); what it answers is lost.
        while (!m_input.empty() && !m_rebooting) {
            const char byte = m_input.front();
            m_input.erase(0, 1);
            HandleByte(byte, now);
        }
        m_input.clear();
        m_output.clear();
        return m_rebooting ? std::min(next, m_silentUntil) : next;
    }
    if (m_faults.m_liveView && m_mode == PromptMode::Normal && !m_faults.m_silent && m_opens > 0) {
        if (now >= m_nextFrame) {
            Queue(LiveFrame(m_model), {}, now);
            m_nextFrame = now + kFrameInterval;
        }
        next = m_nextFrame;
    }
    // One input at a time: the next waits until the hub has printed its answer, except
    // that answers due at once go out together in one write.
    do {
        while (!m_input.empty() && !m_rebooting && (m_output.empty() || m_output.back().m_due <= now)) {
            const char byte = m_input.front();
            m_input.erase(0, 1);
            HandleByte(byte, now);
        }
    } while (WriteDue(now) && m_output.empty() && !m_input.empty() && !m_rebooting);
    if (m_rebooting) next = std::min(next, m_silentUntil);
    if (!m_output.empty() && !m_writeBlocked) next = std::min(next, m_output.front().m_due);
    return next;
}

void SimulatorCore::Log(std::string entry) {
    m_commands.push_back(std::move(entry));
    m_changed.notify_all();
}

void SimulatorCore::HandleByte(char byte, Clock::time_point now) {
    if (byte != kCtrlC && m_bootloader.Takes(static_cast<unsigned char>(byte), m_mode)) {
        if (!m_faults.m_silent) HandleBootByte(static_cast<unsigned char>(byte), now);
        return;
    }
    if (byte == kCtrlC) {
        HandleCtrlC();
        return;
    }
    if (m_faults.m_liveView && m_mode == PromptMode::Normal) return;  // the screen takes no input but Ctrl-C
    if (m_faults.m_silent) {
        // A silent hub hears nothing, as a dead line: what is typed meanwhile is lost.
        // Its lines are still logged, for tests to see what the hub missed.
        if (byte == '\r' || byte == '\n') {
            if (!m_silentLine.empty()) Log(std::exchange(m_silentLine, {}));
        } else if (m_silentLine.size() < kMaxLine) {
            m_silentLine += byte;
        }
        return;
    }
    if (byte == '\n' && m_afterCarriageReturn) {
        m_afterCarriageReturn = false;
        return;
    }
    m_afterCarriageReturn = byte == '\r';
    if (byte == '\r' || byte == '\n') {
        const std::string line = std::move(m_line);
        m_line.clear();
        HandleLine(line, now);
        return;
    }
    if (byte == '\b' || byte == 0x7F) {
        if (!m_line.empty()) m_line.pop_back();
        return;
    }
    if (m_line.size() < kMaxLine) m_line += byte;
}

void SimulatorCore::HandleCtrlC() {
    Log("^C");
    m_line.clear();
    m_bootloader.Leave();
    if (m_faults.m_silent) return;
    if (m_faults.m_garbage) {
        Queue("#~ no prompt here ~#\r\n", {}, m_now);
        return;
    }
    m_faults.m_liveView = false;
    if (m_mode == PromptMode::Display || m_mode == PromptMode::Proxy) m_mode = PromptMode::Normal;
    if (m_mode == PromptMode::Packet) m_mode = PromptMode::Boot;
    Queue(std::string("\r\n") + std::string(PromptText(m_mode)), {}, m_now);
}

void SimulatorCore::HandleLine(const std::string& line, Clock::time_point now) {
    if (!line.empty()) Log(line);
    if (m_faults.m_garbage) {
        Queue("#~ no prompt here ~#\r\n", {}, m_now);
        return;
    }
    if (line.empty()) {
        // Only a delay set for the empty line itself holds back its prompt.
        const auto delay = m_faults.m_commandDelays.find(line);
        Queue(std::string("\r\n") + std::string(PromptText(m_mode)),
              delay != m_faults.m_commandDelays.end() ? delay->second : std::chrono::milliseconds(0), m_now);
        return;
    }
    std::vector<std::string> lines;
    bool reboot = false;
    if (!m_faults.m_fatalLine.empty()) {
        lines.push_back(std::exchange(m_faults.m_fatalLine, {}));
    } else if (const std::vector<std::string>* replaced = OverrideFor(line)) {
        lines = *replaced;
    } else {
        Response response = m_commandLine.Execute(line, m_mode);
        lines = std::move(response.m_lines);
        reboot = response.m_reboot;
        GarbleReply(line, lines);
    }
    if (m_faults.m_hangUpOn.contains(line) || m_faults.m_hangUpOn.contains(line.substr(0, line.find(' ')))) {
        if (reboot) Reboot(now);
        HangUp();
        return;
    }
    Queue(line + "\r\n", {}, m_now);
    if (reboot) {
        Reboot(now);
        return;
    }
    std::string body;
    for (const std::string& text : lines) body.append(text).append("\r\n");
    body.append(PromptText(m_mode));
    Queue(body, DelayFor(line), m_now);
}

void SimulatorCore::Reboot(Clock::time_point now) {
    ++m_reboots;
    m_rebooting = true;
    m_silentUntil = now + m_faults.m_rebootSilence;
    m_mode = PromptMode::Normal;
    m_line.clear();
    m_input.clear();
    m_bootloader.Leave();
    m_model.m_health.m_bootTime = Clock::now();
    m_model.m_health.m_rebooted = true;
    m_model.m_settingsUnlocked = false;
    if (m_onReboot) m_onReboot();
}

void SimulatorCore::HangUp() {
    m_input.clear();
    CloseMaster();
}

std::chrono::milliseconds SimulatorCore::DelayFor(const std::string& command) const {
    auto found = m_faults.m_commandDelays.find(command);
    if (found == m_faults.m_commandDelays.end())
        found = m_faults.m_commandDelays.find(command.substr(0, command.find(' ')));
    return found != m_faults.m_commandDelays.end() ? found->second : m_faults.m_replyDelay;
}

const std::vector<std::string>* SimulatorCore::OverrideFor(const std::string& command) const {
    auto found = m_faults.m_replies.find(command);
    if (found == m_faults.m_replies.end()) found = m_faults.m_replies.find(command.substr(0, command.find(' ')));
    return found != m_faults.m_replies.end() ? &found->second : nullptr;
}

void SimulatorCore::GarbleReply(const std::string& command, std::vector<std::string>& lines) {
    auto found = m_faults.m_garbled.find(command);
    if (found == m_faults.m_garbled.end()) found = m_faults.m_garbled.find(command.substr(0, command.find(' ')));
    if (found == m_faults.m_garbled.end() || found->second.m_pattern.empty()) return;
    Faults::Garbling& garbling = found->second;
    const char letter = garbling.m_pattern[garbling.m_next];
    garbling.m_next = (garbling.m_next + 1) % garbling.m_pattern.size();
    if (letter != 'x' || lines.empty()) return;
    std::string& first = lines.front();
    first.resize(first.size() / 2);
    first += "#~";
}

}  // namespace qdrm::hubsim
