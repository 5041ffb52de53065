/*
 * Feeds lines from standard input and a FIFO to one handler until the handler returns false or
 * SIGINT or SIGTERM arrives. The constructor turns the two signals into a readable descriptor,
 * OpenFifo adds the FIFO, and Serve polls all sources on the calling thread. Each source keeps its
 * own buffer of unfinished text, so a line split over several reads never mixes with the other's.
 */
#include "hubsim/ControlInput.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qdrm::hubsim {

namespace {

enum class ReadResult { Open, EndOfFile, Stop };

// Reads what is waiting on `fd` and hands each complete line on.
ReadResult ReadLines(int fd, std::string& pending, const std::function<bool(const std::string&)>& handle) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return ReadResult::EndOfFile;
    if (n < 0) return ReadResult::Open;
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read may bring several lines or part of one: "a\nb" hands on "a" and keeps "b" until its
    // line end arrives.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!handle(line)) return ReadResult::Stop;
    }
    return ReadResult::Open;
}

}  // namespace

ControlInput::ControlInput() {
    // The signals are blocked so that their default action does not end the process and signalfd
    // can report them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    m_signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
}

ControlInput::~ControlInput() {
    if (m_controlFd >= 0) ::close(m_controlFd);
    if (m_signalFd >= 0) ::close(m_signalFd);
}

bool ControlInput::OpenFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
        std::perror(path.c_str());
        return false;
    }
    // Opened for writing too, so that writers coming and going never end the stream.
    m_controlFd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_controlFd < 0) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

void ControlInput::Serve(const std::function<bool(const std::string&)>& handle) {
    std::string stdinPending, controlPending;
    bool stdinOpen = true;
    while (true) {
        // poll ignores an entry with a negative descriptor, so standard input that has ended is no
        // longer watched while the FIFO still is.
        pollfd fds[3] = {{m_signalFd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}, {m_controlFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents) return;
        if (fds[1].revents) {
            const ReadResult result = ReadLines(0, stdinPending, handle);
            if (result == ReadResult::Stop) return;
            if (result == ReadResult::EndOfFile) stdinOpen = false;
        }
        if (fds[2].revents && ReadLines(m_controlFd, controlPending, handle) == ReadResult::Stop) return;
    }
}

}  // namespace qdrm::hubsim
