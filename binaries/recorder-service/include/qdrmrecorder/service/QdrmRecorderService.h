#pragma once
// The recorder inside the service framework: its start brings up the runtime, the HTTP
// listener and the recorder with its database; its stop takes them down in a fixed order.
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "qdrmlib/InstanceLockStart.h"
#include "qdrmlib/ServiceImplementation.h"
#include "qdrmrecorder/service/DatabaseLock.h"

namespace qdrm {

class RestfulAPIFactory;

class QdrmRecorderService : public service::ServiceImplementation {
public:
    static constexpr const char* kProgramName = "QuendariumRecorderService";
    static constexpr std::uint64_t kWorkerThreads = 4;
    static constexpr int kNetworkThreads = 4;
    // The recorder's HTTP port and the hub API service's port, unless options change them.
    static constexpr std::uint16_t kDefaultPort = 43426;
    static constexpr std::uint16_t kDefaultApiPort = 43424;
    // Milliseconds between collections, in place of 30 s (for tests).
    static constexpr const char* kPeriodVariable = "QUENDARIUM_RECORDER_PERIOD";

    QdrmRecorderService();
    ~QdrmRecorderService() override;

    bool OnStart(int argc, char** argv) override;
    void OnStop() override;
    void OnPause() override {}
    void OnContinue() override {}
    void OnShutdown() override { OnStop(); }

    // Takes the database's lock. HeldElsewhere, with the holder in `holder` and named on
    // standard error, when another recorder holds it; under the service manager the other
    // one is asked to exit first when it is the one that listens on this recorder's port.
    // Failed, with the reason on standard error, when the lock file cannot be opened or
    // locked.
    enum class LockOutcome { Held, HeldElsewhere, Failed };
    LockOutcome TerminateBundledRecorder(pid_t& holder);
    // Under the service manager: waits, idle, for the database's lock that `holder` holds,
    // then starts (a service that ended would only be started again). False when it
    // cannot wait.
    bool WaitForDatabase(pid_t holder);
    // The start was refused (another recorder holds the database, from the console; the
    // lock cannot be taken; or the file is not the recorder's database): the run ends
    // with status 1.
    bool StartRefused() const { return m_startRefused; }

    // History replies take buffers of up to a megabyte, one per request, more than the
    // few megabytes the transport lets each allocator arena keep: with only that, freed
    // replies still went back to the system and the next ones faulted their pages in
    // again. Called after the listener is made.
    static void KeepReplyBuffers();

private:
    std::shared_ptr<RestfulAPIFactory> m_factory;
    DatabaseLock m_databaseLock;
    lib::InstanceLockWait m_databaseWait;
    bool m_startRefused = false;
};

}  // namespace qdrm
