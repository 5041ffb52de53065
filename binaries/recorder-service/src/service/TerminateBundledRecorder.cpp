// One recorder at a time: a start finds another instance of the same program and asks
// on the recorder's port whether it answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace qdrm {

namespace {

constexpr std::string_view kExitRequest = "GET /exit HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::string_view kValidateRequest = "GET /validate HTTP/1.1\r\nHost: localhost\r\n\r\n";
// A recorder answers at once; a silent peer must not hold up the start.
constexpr int kAnswerTimeLimitMs = 1000;
constexpr auto kExitGrace = std::chrono::milliseconds(100);

class Connection {
public:
    explicit Connection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (m_fd < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Send(std::string_view text) {
        return m_connected &&
               ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Up to 1024 bytes of the answer; empty when none came in time.
    std::string Answer() {
        pollfd readable{m_fd, POLLIN, 0};
        if (::poll(&readable, 1, kAnswerTimeLimitMs) <= 0) return {};
        char answer[1024];
        const ssize_t n = ::recv(m_fd, answer, sizeof answer, 0);
        return n > 0 ? std::string(answer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int m_fd;
    bool m_connected = false;
};

}  // namespace

bool QdrmRecorderService::TerminateBundledRecorder() {
    std::filesystem::path executable;
    boost::system::error_code ec;
    if (!lib::GetExecutableFilename(executable, ec)) throw boost::system::system_error(ec);

    // Only the same program counts: its executable, not merely its name.
    const auto instances = lib::GetAllInstancesOfRunningProcess(executable.string());
    const int self = lib::GetProcessID();
    const auto other = std::find_if(instances.begin(), instances.end(),
                                    [self](const lib::ProcessInfo& process) { return process.m_pid != self; });
    if (other == instances.end()) return true;

    const auto& service = service::Service::m_apiService;
    if (service && service->m_checkedIn) {
        // The service manager starts this one: the other one, on this recorder's own port
        // (never the hub API service's), makes way.
        Connection connection(service->m_installer.m_options.m_port);
        connection.Send(kExitRequest);
        std::this_thread::sleep_for(kExitGrace);
        return true;
    }
    QDRM_LOG_DEBUG("recorder.connection", "Process %d runs this program too; asking on port %u", other->m_pid,
                   static_cast<unsigned>(kProbePort));
    Connection connection(kProbePort);
    if (!connection.Send(kValidateRequest)) return true;
    const std::string answer = connection.Answer();
    if (answer.size() > 3 && answer.starts_with("HTTP")) {
        std::fputs("\n*** ERROR: Another instance of the Quendarium Recorder Service is already running\n", stderr);
        return false;
    }
    return true;
}

}  // namespace qdrm
