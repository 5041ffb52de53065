// One API service per port: a second start finds the first through its API port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <string_view>

#include "qdrmapi/core/Core.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"

namespace qdrm::api {

namespace {

constexpr const char* kSection = "api.core";
constexpr std::string_view kExitRequest = R"({"id":0,"jsonrpc":"2.0","method":"qdrm_exit"})";
constexpr std::string_view kVersionRequest = R"({"id":0,"jsonrpc":"2.0","method":"qdrm_apiversion"})";
// How long the other instance has to answer; it answers at once when it is ours.
constexpr int kAnswerTimeLimitMs = 2000;

class Connection {
public:
    // A TCP connection to 127.0.0.1:port; Connected() tells whether it was made.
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

    bool Connected() const { return m_connected; }
    bool Send(std::string_view text) {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The first byte of the answer, or 0 when none came in time.
    char FirstByteOfAnswer() {
        pollfd readable{m_fd, POLLIN, 0};
        if (::poll(&readable, 1, kAnswerTimeLimitMs) <= 0) return 0;
        char answer[1024];
        return ::recv(m_fd, answer, sizeof answer, 0) > 0 ? answer[0] : 0;
    }

private:
    int m_fd;
    bool m_connected = false;
};

}  // namespace

bool Core::TerminateBundledAPI() {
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
    const std::uint16_t port = service ? service->m_installer.m_options.m_port : 0;
    QDRM_LOG_DEBUG(kSection, "Process %d runs this program too; asking on port %u", other->m_pid,
                   static_cast<unsigned>(port));

    Connection connection(port);
    if (service && service->m_checkedIn) {
        // The service manager starts this one: the other one makes way.
        if (connection.Connected()) connection.Send(kExitRequest);
        return true;
    }
    if (connection.Connected() && connection.Send(kVersionRequest) && connection.FirstByteOfAnswer() == '{') {
        std::fprintf(stderr, "\n*** ERROR: Another instance of the Quendarium Hub API is already running on %u\n",
                     static_cast<unsigned>(port));
        return false;
    }
    return true;
}

}  // namespace qdrm::api
