// What an Apple device answers, as a property list (XML or binary): taken as one
// simulated device, whose every answer the Apple source reads in a full update; and as a
// file of simulated devices. Errors end up as texts, never as crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmapi/battery/BatteryDataApple.h"
#include "qdrmapi/battery/SimulatedAppleBackend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    qdrm::api::SimulatedAppleBackend::FromText(text, error);

    if (size > qdrm::api::SimulatedAppleBackend::kMaxFileSize) return 0;
    plist_t device = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(size), &device);
    if (!device || plist_get_node_type(device) != PLIST_DICT) {
        if (device) plist_free(device);
        return 0;
    }
    qdrm::api::PlistPtr devices(plist_new_dict());
    plist_dict_set_item(devices.get(), "00008030-001A2D8C3C38802E", device);
    auto backend = std::make_shared<qdrm::api::SimulatedAppleBackend>(std::move(devices));
    qdrm::api::BatteryDataApple phone("00008030001A2D8C3C38802E", backend);
    phone.Query();
    phone.Query();  // the second reads the charger entry the first may have given up
    std::string reboot;
    phone.RebootDevice(reboot);
    phone.InitiatePairing(true);
    return 0;
}
