#pragma once
// Starts a program as a child process with its standard output (and error) on a
// pipe, for tests that run the real programs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qdrm::test {

class ChildProcess {
public:
    // `environment` (NAME=value entries) replaces the test's own when given; the child
    // starts in `workingFolder` when one is given. With `separateErrors` standard error
    // is kept apart (Errors()) instead of mixed into the output.
    explicit ChildProcess(std::vector<std::string> argv, const std::vector<std::string>* environment = nullptr,
                          const std::string& workingFolder = {}, bool separateErrors = false) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        int errors[2] = {-1, -1};
        if (separateErrors && ::pipe2(errors, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, separateErrors ? errors[1] : fds[1], 2);
        // A tool that reads its input (openssl s_client) ends at once instead of waiting on the test's terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> envCopy = environment ? *environment : std::vector<std::string>();
        std::vector<char*> env;
        for (auto& e : envCopy) env.push_back(e.data());
        env.push_back(nullptr);
        if (::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environment ? env.data() : environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_out = fds[0];
        if (separateErrors) {
            ::close(errors[1]);
            m_err = errors[0];
            m_errEnded = false;
        }
    }
    ~ChildProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
        if (m_err >= 0) ::close(m_err);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }

    // Sends `signal` to the child while there is one: -1 when it never started or has been
    // reaped, where kill with the pid would reach every process (-1) or whoever took the pid.
    int Signal(int signal) const {
        if (m_pid <= 0 || m_reaped) return -1;
        return ::kill(m_pid, signal);
    }

    // Reads output until `text` has appeared (at `from` or after) or the time is up; true
    // when it appeared. A line's end is looked for from where the line began: the child
    // may have written its start and not yet its end.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (from == std::string::npos || m_output.find(text, from) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    const std::string& Output() const { return m_output; }
    // A pause of `limit` that reads the output meanwhile, the one way for a test to wait
    // beside a child. (A wait for a text that never comes is no such pause: the output may
    // hold any byte, the hub commands a rack repeats among it, and once the text has come
    // the wait no longer reads nor waits.)
    void ReadAwhile(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            // The output ended: the rest of the pause passes without it.
            if (!ReadSome(static_cast<int>(left.count()))) return std::this_thread::sleep_for(left);
        }
    }
    // Standard error, when it was kept apart.
    const std::string& Errors() const { return m_errors; }

    // Waits for the child to end; returns its wait status, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds limit) {
        // Asked again after the end, the same end at once.
        if (m_reaped) return m_status;
        // A child that never started has no end to wait for (and waitpid(-1) would take another's).
        if (m_pid <= 0) return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                m_status = status;
                while (ReadSome(0)) {
                }
                return status;
            }
            // Once its output has ended (closed, or a child that left it open to another),
            // the child is looked at every 5 ms rather than in a loop that takes a core.
            if (!ReadSome(20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // How long a tool is given to start and do a small job: the limit only ends a tool that
    // hangs, as a loaded machine took more than ten seconds to start python3 and import its
    // modules.
    static constexpr std::chrono::milliseconds kToolLimit{90'000};

    // Runs a tool to its end and returns its output without the final line feeds.
    static std::string OutputOf(std::vector<std::string> argv, std::chrono::milliseconds limit = kToolLimit) {
        ChildProcess tool(std::move(argv));
        tool.Wait(limit);
        std::string out = tool.Output();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    // Reads what either pipe holds. False once every pipe has ended, or when nothing came
    // at once with no time to wait; a wait that passes without output is true.
    bool ReadSome(int timeoutMs) {
        int* fds[2] = {&m_out, &m_err};
        pollfd p[2] = {{m_outEnded ? -1 : m_out, POLLIN, 0}, {m_errEnded ? -1 : m_err, POLLIN, 0}};
        if (p[0].fd < 0 && p[1].fd < 0) return false;
        if (::poll(p, 2, timeoutMs) <= 0) return timeoutMs > 0;
        bool read = false;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(*fds[i], buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? m_outEnded : m_errEnded) = true;
                continue;
            }
            (i == 0 ? m_output : m_errors).append(buffer, static_cast<std::size_t>(n));
            read = true;
        }
        return read || (!m_outEnded && timeoutMs > 0);
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_outEnded = false;
    bool m_errEnded = true;  // until there is a pipe of its own
    std::string m_errors;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_output;
};

}  // namespace qdrm::test
