/*
 * Maps the service's device type text to a DeviceType by exact, case-sensitive match; an absent or
 * unknown text gives Other, not an error.
 */
#include "qdrmintents/entities/DeviceType.h"

namespace qdrm::intents {

DeviceType DeviceTypeFromApi(const std::optional<std::string>& text) {
    if (!text) return DeviceType::Other;
    if (*text == "Android") return DeviceType::Android;
    if (*text == "Apple") return DeviceType::iPhone;
    // The service calls a drive "MassStorage".
    if (*text == "FlashDrive" || *text == "MassStorage") return DeviceType::FlashDrive;
    return DeviceType::Other;
}

}  // namespace qdrm::intents
