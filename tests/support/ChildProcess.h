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
#include <vector>

extern char** environ;

namespace qdrm::test {

class ChildProcess {
public:
    // `environment` (NAME=value entries) replaces the test's own when given; the child
    // starts in `workingFolder` when one is given.
    explicit ChildProcess(std::vector<std::string> argv, const std::vector<std::string>* environment = nullptr,
                          const std::string& workingFolder = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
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
    }
    ~ChildProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }

    // Reads output until `text` has appeared or the time is up; true when it appeared.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    const std::string& Output() const { return m_output; }

    // Waits for the child to end; returns its wait status, or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                while (ReadSome(0)) {
                }
                return status;
            }
            ReadSome(20);
        }
        return -1;
    }

    // Runs a tool to its end and returns its output without the final line feeds.
    static std::string OutputOf(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        ChildProcess tool(std::move(argv));
        tool.Wait(limit);
        std::string out = tool.Output();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    bool ReadSome(int timeoutMs) {
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return timeoutMs > 0 ? true : false;
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_output;
};

}  // namespace qdrm::test
