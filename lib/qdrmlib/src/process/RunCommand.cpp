/*
 * Runs a command with a time limit and collects its standard output and error in one string. The
 * child is spawned in a process group of its own with both streams on one pipe, and the calling
 * thread blocks until the outcome is known. A first loop reads output and, when none comes, asks
 * whether the child has ended; a second one only waits for a child that has closed its output. A
 * time-out kills the group and reaps the child. The result is a system error or the child's wait
 * status in a category of its own.
 */
#include "qdrmlib/RunCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "file/UniqueFd.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmplatform/ErrnoCode.h"

extern char** environ;

namespace qdrm::lib {

namespace {

using detail::UniqueFd;
using Clock = std::chrono::steady_clock;

// The values of this category are raw wait statuses, not exit codes: a command that exits with 3
// gives 768, shown as "exit status 3", and one killed by SIGKILL gives 9, shown as "killed by
// signal 9".
class CommandExitCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "command"; }
    std::string message(int status) const override {
        FixedString<64> text;
        if (WIFEXITED(status))
            text.sprintf("exit status %d", WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            text.sprintf("killed by signal %d", WTERMSIG(status));
        else
            text.sprintf("wait status %d", status);
        return text.str();
    }
};

std::string Describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& argument : argv) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

// The spawn settings that undo what this process set up for itself: its blocked
// signals (the services block SIGINT and SIGTERM) and ignored ones (SIGPIPE).
class SpawnSettings {
public:
    SpawnSettings(int outputFd, const std::filesystem::path& workingFolder) {
        posix_spawn_file_actions_init(&m_actions);
        posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0);
        // The copies on 1 and 2 stay open in the command, while the pipe's own descriptors close
        // on exec.
        posix_spawn_file_actions_adddup2(&m_actions, outputFd, 1);
        posix_spawn_file_actions_adddup2(&m_actions, outputFd, 2);
        if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&m_actions, workingFolder.c_str());

        posix_spawnattr_init(&m_attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // Handlers are reset by exec anyway, but an ignored signal would stay ignored in the
        // command unless it is listed here.
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        // A group of its own, so that a time-out kills whatever the command started.
        posix_spawnattr_setpgroup(&m_attributes, 0);
        // Without its flag, an attribute set above would have no effect.
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    const posix_spawn_file_actions_t* Actions() const { return &m_actions; }
    const posix_spawnattr_t* Attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

// Appends what can be read now without waiting.
void Drain(int fd, std::string& output) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// The time for one poll, rounded up and kept within 0 to 50: 0.3 ms left becomes 1, so that the
// loop does not spin, 120 ms becomes 50, and a deadline gone by gives 0. The cap makes the caller
// look at the child about that often while no output comes.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 50));
}

}  // namespace

const boost::system::error_category& command_exit_category() {
    static const CommandExitCategory category;
    return category;
}

boost::system::error_code RunCommand(std::string& output, const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeLimit, const std::filesystem::path& workingFolder) {
    output.clear();
    if (argv.empty() || argv.front().empty()) return platform::ErrnoCode(EINVAL);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return platform::ErrnoCode(errno);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    // The argument list for exec must end with a null pointer.
    arguments.push_back(nullptr);

    pid_t pid = -1;
    int spawned = 0;
    {
        SpawnSettings settings(writeEnd.Get(), workingFolder);
        spawned = ::posix_spawnp(&pid, arguments[0], settings.Actions(), settings.Attributes(), arguments.data(), environ);
    }
    // While this process still holds a write end, a read never reports the end of the output.
    writeEnd.Reset();
    if (spawned != 0) return platform::ErrnoCode(spawned);

    // A pool worker blocked here counts as waiting, so that the pool can add workers.
    const TaskManager::WaitingScope waiting;
    const Clock::time_point deadline = Clock::now() + timeLimit;
    int status = 0;
    bool reaped = false;
    bool timedOut = false;
    char buffer[4096];
    // Read until the end of the output, or until the command has ended: something it
    // started in the background may keep the pipe open long after.
    while (!reaped) {
        // Looked at on every pass, so that a command that never stops writing still runs out of
        // time.
        if (Clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        pollfd ready{readEnd.Get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, MillisecondsUntil(deadline));
        if (polled > 0) {
            const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // end of the output
        }
        if (polled < 0 && errno != EINTR) break;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            // Output written just before the command ended may still be in the pipe.
            Drain(readEnd.Get(), output);
        }
    }
    while (!reaped && !timedOut) {
        // Asked before the deadline is looked at, so a command that has ended by then gives its
        // own status, not a time-out.
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            reaped = true;
        } else if (waited < 0 && errno != EINTR) {
            return platform::ErrnoCode(errno);
        } else if (Clock::now() >= deadline) {
            timedOut = true;
        } else {
            // Nothing in this process is told when the child ends (its output closed
            // already), and waitpid has no time limit: looked at again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (timedOut) {
        QDRM_LOG_WARN("Ran out of time waiting for results of '%s'", Describe(argv).c_str());
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // The killed child stays a zombie until it is reaped, and a signal may interrupt the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return platform::ErrnoCode(ETIMEDOUT);
    }
    if (status != 0) return {status, command_exit_category()};
    return {};
}

}  // namespace qdrm::lib
