#include "qdrmhttp/server/SocketConnection.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "ClientFaults.h"
#include "Listener.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmhttp/server/ConnectionAdmission.h"
#include "qdrmhttp/server/ConnectionSecurity.h"
#include "qdrmhttp/server/MemoryBudget.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/SettingKeys.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmlib/json/ValueCopy.h"

namespace qdrm::http {

namespace net = boost::asio;

struct SocketConnection::Impl {
    Impl(std::shared_ptr<SocketConnectionFactoryInterface> factory, int numThreads, SessionTiming timing)
        : m_factory(std::move(factory)),
          m_ioContext(numThreads > 0 ? numThreads : 1),
          m_listenStrand(net::make_strand(m_ioContext)),
          m_timing(timing) {}

    std::shared_ptr<SocketConnectionFactoryInterface> m_factory;
    std::shared_ptr<net::ssl::context> m_sslContext;
    net::io_context m_ioContext;
    // Every listener works here, so one closes before the next binds.
    net::strand<net::io_context::executor_type> m_listenStrand;
    std::shared_ptr<ssl::listener> m_listener;
    // Shared by every listener of the server: connections outlive the listener that took them.
    std::shared_ptr<ConnectionAdmission> m_admission;
    std::shared_ptr<lib::CallbackHandleImplBase> m_certificateChangedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_authorizationChangedHandle;
    std::vector<std::thread> m_threads;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> m_workGuard;
    const SessionTiming m_timing;
};

namespace {

constexpr rlim_t kOpenFileLimit = 10240;

thread_local bool t_networkThread = false;

// Raises, never lowers: a system that allows more open files already keeps its limits.
// The hard limit is the administrator's: the connections are capped below what it leaves.
// Returns the limit that holds.
std::size_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kOpenFileLimit;
    if (limit.rlim_cur >= kOpenFileLimit || limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
    limit.rlim_cur = std::min(kOpenFileLimit, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) QDRM_LOG_WARN("Error setting RLIMIT_NOFILE: %s", std::strerror(errno));
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Names besides localhost under which this machine's own pages reach the service, from
// the settings key "trusted-host-names" (an array of texts).
void ReadTrustedHostNames() {
    auto* settings = lib::Settings::Instance();
    if (!settings) return;
    const json::ValueCopy names = settings->Get(lib::setting::kTrustedHostNames.m_name);
    std::vector<std::string> trusted;
    for (const auto& item : names.Reference())
        if (item.value->IsString()) trusted.emplace_back(item.value->GetString(), item.value->GetStringLength());
    SetTrustedHostNames(std::move(trusted));
}

}  // namespace

SocketConnection::SocketConnection(std::shared_ptr<SocketConnectionFactoryInterface> factory, std::uint16_t port,
                                   int numThreads, SessionTiming timing)
    : m_impl(std::make_unique<Impl>(std::move(factory), numThreads, timing)), m_port(port) {
    m_impl->m_workGuard.emplace(m_impl->m_ioContext.get_executor());
    lib::Settings::m_apiPort = port;
    ReadTrustedHostNames();
    SetupConfigPage();
    ValidateCloudConfiguration();
    const std::size_t descriptors = RaiseOpenFileLimit();
    AdmissionLimits limits = timing.maxConnections != 0
                                 ? AdmissionLimits::ForConnections(timing.maxConnections)
                                 : AdmissionLimits::FromDescriptorLimit(descriptors).WithinMemory(timing.memoryBudget);
    limits.underWay = timing.request;
    m_impl->m_admission = std::make_shared<ConnectionAdmission>(
        limits, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing.quietEpisode));
    MemoryBudget::Process().SetLimit(timing.memoryBudget);
    ssl::ClientFaults::Begin(std::chrono::duration_cast<std::chrono::steady_clock::duration>(timing.quietEpisode));
    StartListening();
    for (int n = 1; n <= numThreads; ++n) m_impl->m_threads.emplace_back([this, n] { IoThread(n); });
    // A certificate set or cleared changes the address and the TLS context: the listener
    // is replaced on its strand. Without a certificate no other machine may be served,
    // so its connections end; this machine's go on.
    m_impl->m_certificateChangedHandle = JsonConnectionCertificate::m_onCertificateChanged.Register([this](bool set) {
        if (!set) RevokeConnections([](const SocketConnectionInterface& connection) { return !connection.m_isLoopback; });
        net::post(m_impl->m_listenStrand, [this] {
            if (!m_stopping.load()) StartListening();
        });
    });
    // The tokens of a removed organisation are worth nothing, on open connections too.
    m_impl->m_authorizationChangedHandle = JsonConnectionCertificate::m_onAuthorizationChanged.Register(
        [admission = m_impl->m_admission](const std::string& organisation, bool added) {
            if (added) return;
            // No address stays known for them either, before their connections end.
            admission->Withdraw(organisation);
            RevokeConnections([&organisation](const SocketConnectionInterface& connection) {
                return !connection.m_isLoopback && connection.GetGrantOrganisation() == organisation;
            });
        });
}

void SocketConnection::RevokeConnections(const std::function<bool(const SocketConnectionInterface&)>& match) {
    std::vector<std::shared_ptr<SocketConnectionInterface>> matched;
    {
        std::lock_guard lock(m_mutexAllConnections);
        for (const auto& [endpoint, weak] : m_AllConnections)
            if (auto connection = weak.lock(); connection && match(*connection)) matched.push_back(std::move(connection));
    }
    // Outside the lock: the last release runs a connection's destructor, which takes it.
    for (const auto& connection : matched) connection->Revoke();
}

SocketConnection::~SocketConnection() {
    Shutdown();
    m_impl.reset();
}

void SocketConnection::ValidateCloudConfiguration() {
    lib::TaskManager::Add(
        [] {
            try {
                cloud::ValidateCloudConfiguration();
            } catch (const std::exception& e) {
                QDRM_LOG_WARN("Error validating cloud configuration : %s", e.what());
            }
        },
        "ValidateCloudConfiguration");
}

void SocketConnection::StartListening() {
    const auto security = ConnectionSecurity::Get();
    const bool configured = security->HasCertificateConfiguration();
    // All addresses with a certificate (IPv4 alone where the system has no IPv6), else loopback.
    std::vector<net::ip::address> addresses{net::ip::address_v4::loopback()};
    if (configured) addresses = {net::ip::address_v6::any(), net::ip::address_v4::any()};
    try {
        m_impl->m_sslContext = security->CreateCertificateContext();
    } catch (const boost::system::system_error& e) {
        // No certificate file: nothing to serve TLS with any more.
        if (e.code() == boost::system::errc::no_such_file_or_directory)
            m_impl->m_sslContext.reset();
        else
            QDRM_LOG_WARN("Error configuring certificate context : %s", e.what());
    } catch (const std::exception& e) {
        QDRM_LOG_WARN("Error configuring certificate context : %s", e.what());
    }
    // A replacement keeps the port the system picked for the first listener.
    const std::uint16_t port = m_port != 0 ? m_port : m_listeningPort.load();
    std::vector<net::ip::tcp::endpoint> endpoints;
    for (const auto& address : addresses) endpoints.emplace_back(address, port);
    if (m_impl->m_listener) m_impl->m_listener->Close();
    m_impl->m_listener = std::make_shared<ssl::listener>(m_impl->m_ioContext, m_impl->m_listenStrand,
                                                         m_impl->m_sslContext, std::move(endpoints), m_impl->m_factory,
                                                         m_impl->m_timing, m_impl->m_admission);
    m_impl->m_listener->Start();
    if (const std::uint16_t bound = m_impl->m_listener->LocalPort(); bound != 0) {
        m_listeningPort.store(bound);
        // Said every time, as the port the system picks for 0 is known nowhere else.
        QDRM_LOG_INFO("Listening on port %u (%s)", static_cast<unsigned>(bound),
                      configured ? "every address, with a certificate" : "127.0.0.1 only");
    }
    // The system's port stands for the one asked for when that was 0.
    if (m_port == 0) lib::Settings::m_apiPort = m_listeningPort.load();
}

void SocketConnection::IoThread(int number) {
    lib::ThreadNameScope name("IOContext %d", number);
    t_networkThread = true;
    lib::CrashHandler::InitThread();
    while (!m_stopping.load()) {
        try {
            m_impl->m_ioContext.run();
        } catch (const std::exception& e) {
            QDRM_LOG_ERROR("Exception in IOContext thread: %s", e.what());
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SocketConnection::Shutdown() {
    if (!m_impl) return;
    m_stopping.store(true);
    m_impl->m_certificateChangedHandle.reset();
    m_impl->m_authorizationChangedHandle.reset();
    if (m_impl->m_workGuard) {
        m_impl->m_workGuard->reset();
        m_impl->m_workGuard.reset();
    }
    m_impl->m_ioContext.stop();
    for (std::thread& thread : m_impl->m_threads)
        if (thread.joinable()) thread.join();
    if (m_impl->m_listener) m_impl->m_listener->Close();
    // Connections are released after the lock: the last release runs a connection's
    // destructor, which takes the lock itself.
    std::vector<std::shared_ptr<SocketConnectionInterface>> open;
    std::lock_guard lock(m_mutexAllConnections);
    for (const auto& [endpoint, weak] : m_AllConnections) {
        if (auto connection = weak.lock()) {
            connection->CloseConnection();
            open.push_back(std::move(connection));
        }
    }
}

const ConnectionAdmission& SocketConnection::Admission() const { return *m_impl->m_admission; }

bool SocketConnection::IsNetworkThread() noexcept { return t_networkThread; }

void SocketConnection::RemoveConnection(SocketConnectionInterface* connection) {
    std::vector<std::shared_ptr<SocketConnectionInterface>> others;
    std::lock_guard lock(m_mutexAllConnections);
    for (auto it = m_AllConnections.begin(); it != m_AllConnections.end();) {
        auto alive = it->second.lock();
        const bool remove = !alive || alive.get() == connection;
        if (alive) others.push_back(std::move(alive));
        if (remove)
            it = m_AllConnections.erase(it);
        else
            ++it;
    }
}

}  // namespace qdrm::http
