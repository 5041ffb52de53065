// Registry fixture texts: any bytes are loaded or refused with a message, and a loaded
// registry can be walked and its USB devices asked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmapi/usb/RegistryFixture.h"

namespace {

void Walk(const qdrm::platform::InMemoryRegistry& registry, const qdrm::platform::RegistryEntryPtr& entry) {
    (void)entry->Path(qdrm::platform::kServicePlane);
    if (const auto device = registry.OpenUSBDevice(entry)) {
        std::uint8_t count = 0;
        boost::system::error_code ec;
        device->GetNumberOfConfigurations(count, ec);
    }
    for (const auto& child : entry->Children(qdrm::platform::kServicePlane)) Walk(registry, child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qdrm::platform::InMemoryRegistry registry;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Descriptor files are looked for in a folder that does not exist.
    if (qdrm::api::LoadRegistryFixture(registry, text, "/nonexistent", error)) Walk(registry, registry.Root());
    return 0;
}
