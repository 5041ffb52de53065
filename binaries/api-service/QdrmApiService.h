#pragma once
// The API service's behaviour inside the service framework.
#include "qdrmlib/ServiceImplementation.h"

namespace qdrm {

class QdrmApiService : public service::ServiceImplementation {
public:
    static constexpr const char* kProgramName = "QuendariumApiService";

    bool OnStart(int argc, char** argv) override;
    void OnStop() override;
    void OnPause() override {}
    void OnContinue() override {}
    void OnShutdown() override {}
};

}  // namespace qdrm
