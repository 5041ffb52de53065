// Registry fixture texts: any bytes are loaded or refused with a message, a loaded
// registry can be walked and its USB devices asked, and the USB tree scans it: the walk,
// the descriptor reads and checks, the pairing of USB 2 and USB 3 halves, the text of
// the tree.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ScopedJobPool.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Settings.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"

namespace {

using namespace qdrm;

void Walk(const platform::InMemoryRegistry& registry, const platform::RegistryEntryPtr& entry) {
    (void)entry->Path(platform::kServicePlane);
    if (const auto device = registry.OpenUSBDevice(entry)) {
        std::uint8_t count = 0;
        boost::system::error_code ec;
        device->GetNumberOfConfigurations(count, ec);
    }
    for (const auto& child : entry->Children(platform::kServicePlane)) Walk(registry, child);
}

// The registry of the input at hand, for the one tree that lives as long as the process.
class CurrentRegistry : public platform::IRegistry {
public:
    platform::RegistryEntryPtr Root() const override { return m_registry->Root(); }
    platform::RegistryEntryPtr EntryFromPath(std::string_view path) const override {
        return m_registry->EntryFromPath(path);
    }
    platform::USBDeviceAccessPtr OpenUSBDevice(const platform::RegistryEntryPtr& device) const override {
        return m_registry->OpenUSBDevice(device);
    }
    std::shared_ptr<platform::InMemoryRegistry> m_registry = std::make_shared<platform::InMemoryRegistry>();
};

struct Scanner {
    Scanner() {
        char folder[] = "/tmp/fuzz-registryfixture-XXXXXX";
        if (::mkdtemp(folder)) lib::Settings::m_settingsPath = folder;
        // Scans run here, one per input: a requested one would wait an hour.
        api::USBTreeTiming timing;
        timing.m_discoverDelay = std::chrono::hours(1);
        api::USBTree::Create(api::USBTreePlatform{m_registry, std::make_shared<platform::InMemoryDiskInformation>()},
                             timing);
    }
    ~Scanner() {
        api::USBTree::Destroy();
        std::error_code ec;
        std::filesystem::remove_all(lib::Settings::m_settingsPath, ec);
    }
    void Scan(std::shared_ptr<platform::InMemoryRegistry> registry) {
        m_registry->m_registry = std::move(registry);
        auto& tree = *api::USBTree::Instance();
        tree.ResetExpectedNodes();
        api::USBTreeTriggerData requests;
        boost::system::error_code ec;
        tree.Discover(requests, ec);
        std::string text;
        tree.GetHumanReadableTree(text, "", nullptr);
    }

    test::ScopedJobPool m_pool{2};
    std::shared_ptr<CurrentRegistry> m_registry = std::make_shared<CurrentRegistry>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scanner scanner;
    auto registry = std::make_shared<platform::InMemoryRegistry>();
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Descriptor files are looked for in a folder that does not exist.
    if (!api::LoadRegistryFixture(*registry, text, "/nonexistent", error)) return 0;
    Walk(*registry, registry->Root());
    scanner.Scan(std::move(registry));
    return 0;
}
