/*
 * Picks the packet handler for a protocol number: 1 and 2 each give a new handler that the caller
 * owns, and any other number throws instead of returning null.
 */
#include "firmware_updater/PcpHandlerFactory.h"

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/PcpHandlerV1.h"
#include "firmware_updater/PcpHandlerV2.h"

namespace qdrm::firmware_updater {

std::unique_ptr<PcpBaseClass> PcpHandlerFactory::CreatePcpHandler(int version) {
    switch (version) {
        case 1: return std::make_unique<PcpHandlerV1>();
        case 2: return std::make_unique<PcpHandlerV2>();
        default: throw firmware_exception("Invalid PCP protocol %d requested", version);
    }
}

}  // namespace qdrm::firmware_updater
