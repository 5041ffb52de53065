#pragma once
// The USB tree of a simulated rack: the registry comes from a fixture file instead of
// sysfs, and every later change of the file reaches the tree as the hot-plug events of
// the entries that came, went or changed (see RegistryFixtureDiff.h). The service takes
// this road only when the environment variable QUENDARIUM_USB_FIXTURE names the file.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "qdrmlib/FileSystemWatcher.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"

namespace qdrm::api {

class USBTree;
class USBTreeScenario;

inline constexpr const char* kUSBFixtureVariable = "QUENDARIUM_USB_FIXTURE";

class SimulatedRack : public lib::FileSystemWatcher {
public:
    // The file the environment names, or empty.
    static std::filesystem::path FixtureFromEnvironment();
    // A registry with the file's entries; empty (and the reason logged) when the file
    // cannot be read or is no fixture, so that the rack starts empty and fills later.
    static std::shared_ptr<platform::InMemoryRegistry> LoadRegistry(const std::filesystem::path& file,
                                                                    std::string& loadedText);

    // `registry` must be the tree's and hold `loadedText`'s entries. Reports the devices
    // present, asks for a scan and starts watching the file. The tree must outlive this.
    SimulatedRack(USBTree& tree, std::shared_ptr<platform::InMemoryRegistry> registry,
                  const std::filesystem::path& file, std::string loadedText);
    ~SimulatedRack() override;

    void OnFolderChanged(const std::filesystem::path& path, lib::FileSystemWatcherEvent event) override;
    // Reads the file again and plays its changes; false (logged) when it is no fixture.
    bool Reload();
    // No change reaches the tree after this.
    void Close() { Detach(); }

private:
    const std::filesystem::path m_file;
    std::unique_ptr<USBTreeScenario> m_scenario;
    // The text whose entries the registry holds; guarded with the reloads.
    std::string m_text;
    std::mutex m_mutex;
};

}  // namespace qdrm::api
