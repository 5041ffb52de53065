#include "qdrmapi/core/Core.h"

#include <gsl/narrow>

#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/usb/SimulatedRack.h"
#include "qdrmapi/usb/USBTreeHotPlug.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/console/StatusConsoleServer.h"

namespace qdrm::api {

Core::Core(std::uint64_t numThreads) : m_numThreads(gsl::narrow<std::uint16_t>(numThreads)) {}

// A shutdown thread has finished its teardown by now (the caller of Destroy waited for
// it); the thread object joins what is left of it.
Core::~Core() { ICoreStatus::SetCurrent(nullptr); }

void Core::InitCritical() {
    static std::once_flag once;
    std::call_once(once, [] {
        lib::CrashHandler::Init();
        lib::CrashHandler::InitThread();
    });
}

bool Core::Init(int /*argc*/, char** /*argv*/) { return Init(true, true, true, false); }

}  // namespace qdrm::api
