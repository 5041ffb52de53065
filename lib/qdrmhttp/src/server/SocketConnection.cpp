#include "qdrmhttp/server/SocketConnection.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Listener.h"
#include "qdrmhttp/server/ConnectionSecurity.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmlib/json/ValueCopy.h"

namespace qdrm::http {

namespace net = boost::asio;

struct SocketConnection::Impl {
    Impl(std::shared_ptr<SocketConnectionFactoryInterface> factory, int numThreads, SessionTiming timing)
        : m_factory(std::move(factory)), m_ioContext(numThreads > 0 ? numThreads : 1), m_timing(timing) {}

    std::shared_ptr<SocketConnectionFactoryInterface> m_factory;
    std::shared_ptr<net::ssl::context> m_sslContext;
    net::io_context m_ioContext;
    std::vector<std::thread> m_threads;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> m_workGuard;
    const SessionTiming m_timing;
};

namespace {

constexpr rlim_t kOpenFileLimit = 10240;

// Raises, never lowers: a system that allows more open files already keeps its limits.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= kOpenFileLimit) return;
    limit.rlim_cur = kOpenFileLimit;
    if (limit.rlim_max < kOpenFileLimit) limit.rlim_max = kOpenFileLimit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) QDRM_LOG_WARN("Error setting RLIMIT_NOFILE: %s", std::strerror(errno));
}

// Names besides localhost under which this machine's own pages reach the service, from
// the settings key "trusted-host-names" (an array of texts).
void ReadTrustedHostNames() {
    auto* settings = lib::Settings::Instance();
    if (!settings) return;
    const json::ValueCopy names = settings->Get("trusted-host-names");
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
    RaiseOpenFileLimit();
    StartListening();
    for (int n = 1; n <= numThreads; ++n) m_impl->m_threads.emplace_back([this, n] { IoThread(n); });
}

SocketConnection::~SocketConnection() {
    Shutdown();
    m_impl.reset();
}

void SocketConnection::StartListening() {
    const auto security = ConnectionSecurity::Get();
    const bool configured = security->HasCertificateConfiguration();
    const net::ip::address address =
        configured ? net::ip::address(net::ip::address_v6::any()) : net::ip::address(net::ip::address_v4::loopback());
    try {
        m_impl->m_sslContext = security->CreateCertificateContext();
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::system::errc::no_such_file_or_directory)
            QDRM_LOG_WARN("Error configuring certificate context : %s", e.what());
    } catch (const std::exception& e) {
        QDRM_LOG_WARN("Error configuring certificate context : %s", e.what());
    }
    auto listener = std::make_shared<ssl::listener>(m_impl->m_ioContext, m_impl->m_sslContext,
                                                    net::ip::tcp::endpoint(address, m_port), m_impl->m_factory,
                                                    m_impl->m_timing);
    m_listeningPort.store(listener->LocalPort());
    // The system's port stands for the one asked for when that was 0.
    if (m_port == 0) lib::Settings::m_apiPort = m_listeningPort.load();
    listener->do_accept();
}

void SocketConnection::IoThread(int number) {
    lib::ThreadNameScope name("IOContext %d", number);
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
    if (m_impl->m_workGuard) {
        m_impl->m_workGuard->reset();
        m_impl->m_workGuard.reset();
    }
    m_impl->m_ioContext.stop();
    for (std::thread& thread : m_impl->m_threads)
        if (thread.joinable()) thread.join();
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
