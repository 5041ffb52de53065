#pragma once
// The API service copied into a private folder, which is then its settings and log folder.
#include "ProgramFolder.h"

namespace qdrm::test {

class ServiceFolder : public ProgramFolder {
protected:
    ServiceFolder() : ProgramFolder(QDRM_API_SERVICE_PATH) {}
};

}  // namespace qdrm::test
