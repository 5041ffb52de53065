#pragma once
// The API service's behaviour inside the service framework.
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
    void OnPause() override {}
    void OnContinue() override {}
    void OnShutdown() override {}
};

}  // namespace qdrm
