#pragma once
// Makes the codec of a bootloader's packet protocol version.
#include <memory>

#include "firmware_updater/PcpBaseClass.h"

namespace qdrm::firmware_updater {

class PcpHandlerFactory {
public:
    // 1 or 2; any other version throws "Invalid PCP protocol %d requested".
    static std::unique_ptr<PcpBaseClass> CreatePcpHandler(int version);
};

}  // namespace qdrm::firmware_updater
