// quendarium-hubsim: simulated hubs on pseudo-terminals, for trying the service by hand
// and for end-to-end tests. Prints "<slave path> <serial number>" for each hub, then
// "ready", and serves until SIGINT or SIGTERM (or the control command "quit"). Control
// lines (see ControlLanguage.h) come from standard input and from the --control FIFO;
// "hub <index|serial> <command>" addresses one hub, otherwise the first one is meant.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hubsim/HubSimulator.h"

namespace po = boost::program_options;
using qdrm::hubsim::HubSimulator;
using qdrm::hubsim::NthSerial;

namespace {

class Rack {
public:
    std::vector<std::unique_ptr<HubSimulator>> m_hubs;
    std::vector<std::string> m_serials;
    bool m_quit = false;

    // Handles one control line and prints the answer.
    void Handle(std::string line) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) return;
        if (line == "quit") {
            m_quit = true;
            return;
        }
        HubSimulator* hub = m_hubs.front().get();
        if (line.rfind("hub ", 0) == 0) {
            const std::size_t end = line.find(' ', 4);
            const std::string which = line.substr(4, end == std::string::npos ? std::string::npos : end - 4);
            hub = Find(which);
            if (hub == nullptr) {
                Print("error: no hub " + which);
                return;
            }
            line = end == std::string::npos ? std::string() : line.substr(end + 1);
        }
        Print(hub->Control(line));
    }

private:
    HubSimulator* Find(const std::string& which) {
        for (std::size_t i = 0; i < m_hubs.size(); ++i)
            if (m_serials[i] == which || std::to_string(i + 1) == which) return m_hubs[i].get();
        return nullptr;
    }
    static void Print(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
};

// Reads what is waiting on `fd` and hands each complete line to the rack; false at end of file.
bool ReadLines(int fd, std::string& pending, Rack& rack) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n < 0) return true;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        rack.Handle(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model, serial, control;
    std::size_t ports = 0, count = 1;
    po::options_description options("quendarium-hubsim: simulated hubs on pseudo-terminals");
    options.add_options()("help,h", "this text")(
        "model,m", po::value(&model)->default_value("Velquor8S"), "hub model, as the hub names itself")(
        "serial,s", po::value(&serial)->default_value("SIM00001"), "serial number of the first hub")(
        "ports,p", po::value(&ports)->default_value(0), "charging ports (0: the model's own count)")(
        "count,n", po::value(&count)->default_value(1), "number of hubs (serial numbers count up)")(
        "control,c", po::value(&control), "FIFO to read control lines from (made when missing)");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << options;
        return 2;
    }
    if (values.count("help")) {
        std::cout << options;
        return 0;
    }
    if (count < 1 || count > 256 || ports > 64) {
        std::cerr << "count must be 1 to 256 and ports at most 64\n";
        return 2;
    }

    // Signals arrive through a descriptor; blocked before any thread exists, so none takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    int controlFd = -1;
    if (!control.empty()) {
        if (::mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
            std::perror(control.c_str());
            return 1;
        }
        // Opened for writing too, so that writers coming and going never end the stream.
        controlFd = ::open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (controlFd < 0) {
            std::perror(control.c_str());
            return 1;
        }
    }

    Rack rack;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string hubSerial = NthSerial(serial, i);
        rack.m_hubs.push_back(std::make_unique<HubSimulator>(qdrm::hubsim::MakeHubModel(model, hubSerial, ports)));
        rack.m_serials.push_back(hubSerial);
        if (rack.m_hubs.back()->SlavePath().empty()) {
            std::fprintf(stderr, "no pseudo-terminal for hub %zu\n", i + 1);
            return 1;
        }
        std::printf("%s %s\n", rack.m_hubs.back()->SlavePath().c_str(), hubSerial.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::string stdinPending, controlPending;
    bool stdinOpen = true;
    while (!rack.m_quit) {
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}, {controlFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents && !ReadLines(0, stdinPending, rack)) stdinOpen = false;
        if (fds[2].revents) ReadLines(controlFd, controlPending, rack);
    }
    rack.m_hubs.clear();
    if (controlFd >= 0) ::close(controlFd);
    return 0;
}
