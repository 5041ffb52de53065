#pragma once
// The recorder inside the service framework: its start brings up the runtime, the HTTP
// listener and the recorder with its database; its stop takes them down in a fixed order.
#include <cstdint>
#include <memory>

#include "qdrmlib/ServiceImplementation.h"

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
    // Where a console start looks for a recorder already running: the default port,
    // whatever port this one is given.
    static constexpr std::uint16_t kProbePort = kDefaultPort;
    // Milliseconds between collections, in place of 30 s (for tests).
    static constexpr const char* kPeriodVariable = "QUENDARIUM_RECORDER_PERIOD";

    QdrmRecorderService();
    ~QdrmRecorderService() override;

    bool OnStart(int argc, char** argv) override;
    void OnStop() override;
    void OnPause() override {}
    void OnContinue() override {}
    void OnShutdown() override { OnStop(); }

    // False when another recorder (the same program) answers on the probe port: this one
    // must not start. Under the service manager it asks the other one to exit instead.
    static bool TerminateBundledRecorder();

    // History replies take buffers of up to a megabyte, one per request, more than the
    // few megabytes the transport lets each allocator arena keep: with only that, freed
    // replies still went back to the system and the next ones faulted their pages in
    // again. Called after the listener is made.
    static void KeepReplyBuffers();

private:
    std::shared_ptr<RestfulAPIFactory> m_factory;
};

}  // namespace qdrm
