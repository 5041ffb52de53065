#pragma once
// A command line run by bash as a user's terminal would run it: in a process group of its
// own (a pipeline, a subshell and what they start end together), with an input that
// stays open until the test closes it, and its output and errors read together.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::test {

class ShellProcess {
public:
    // `environment`: NAME=value entries, in place of the test's own.
    ShellProcess(const std::string& command, const std::filesystem::path& folder,
                 const std::vector<std::string>& environment) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        std::string bash = "/bin/bash", dashC = "-c", text = command;
        char* argv[] = {bash.data(), dashC.data(), text.data(), nullptr};
        std::vector<std::string> copy = environment;
        std::vector<char*> env;
        for (std::string& entry : copy) env.push_back(entry.data());
        env.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv, env.data()) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
    }
    ~ShellProcess() {
        CloseInput();
        if (m_pid > 0 && !m_reaped) {
            Stop(SIGTERM, std::chrono::seconds(20));
            if (!m_reaped) Stop(SIGKILL, std::chrono::seconds(5));
        }
        if (m_output >= 0) ::close(m_output);
    }
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    const std::string& Output() const { return m_text; }

    // Types a line (or anything) into the command's input.
    bool Type(std::string_view text) {
        return m_input >= 0 && ::write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput() {
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
    }

    // Reads until the output holds `text` after `from`, or the time is up.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit, std::size_t from = 0) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (m_text.size() < from || m_text.find(text, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Read(static_cast<int>(std::min<long long>(left.count(), 100)))) return false;
        }
        return true;
    }
    // Waits for the end; the exit status, or -1 for a command still running (or killed).
    int Wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!m_reaped && std::chrono::steady_clock::now() < until) {
            Reap();
            if (m_reaped) break;
            if (m_output < 0) ::usleep(10'000);
            else Read(20);
        }
        while (Read(0)) {
        }
        return m_reaped && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    // Sends the group a signal and waits for the command's end.
    void Stop(int signal, std::chrono::milliseconds limit) {
        if (m_pid <= 0 || m_reaped) return;
        ::kill(-m_pid, signal);
        Wait(limit);
    }

private:
    // Reads what came; false once the output has ended, or when nothing came at once
    // with no time to wait.
    bool Read(int timeoutMs) {
        if (m_output < 0) return false;
        pollfd ready{m_output, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) <= 0) return timeoutMs > 0;
        char buffer[8192];
        const ssize_t n = ::read(m_output, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(m_output);
            m_output = -1;
            return false;
        }
        m_text.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void Reap() {
        if (m_pid > 0 && !m_reaped && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_reaped = true;
            // What the command left running in its group goes with it.
            ::kill(-m_pid, SIGKILL);
        }
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_status = 0;
    bool m_reaped = false;
    std::string m_text;
};

}  // namespace qdrm::test
