#pragma once
// The API service inside the service framework: its start and stop go to the Core.
#include <cstdint>

#include "qdrmlib/ServiceImplementation.h"

namespace qdrm {

class QdrmApiService : public service::ServiceImplementation {
public:
    static constexpr const char* kProgramName = "QuendariumApiService";
    // Permanent workers of the job pool.
    static constexpr std::uint64_t kWorkerThreads = 12;

    bool OnStart(int argc, char** argv) override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    void OnShutdown() override;

    // The start was refused (another instance answers on the port); the program ends
    // at once with a failure status instead of idling with nothing started.
    bool StartRefused() const { return m_startRefused; }

private:
    bool m_startRefused = false;
};

}  // namespace qdrm
