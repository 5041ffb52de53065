#pragma once
// Plays the system's hot-plug notifications over an in-memory registry: each step
// changes the registry and then tells the USB tree what the service core's
// notification handlers tell it for the same event (expected nodes, immediate
// removal, late serial port, scan request).
//
// Steps as JSON (an array of objects, run in order):
//   {"publish": {"parent": "<registry path>", "entry": {<fixture entry>}}}
//   {"terminate": "<registry path>"}
//   {"serial": {"device": "<registry path of the USB device>", "port": "/dev/pts/7"}}
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qdrmplatform/registry/InMemoryRegistry.h"

namespace qdrm::api {

class USBTree;

class USBTreeScenario {
public:
    // The tree must outlive the scenario; the scenario becomes its notification restarter.
    USBTreeScenario(USBTree& tree, std::shared_ptr<platform::InMemoryRegistry> registry,
                    std::filesystem::path baseFolder = {});
    ~USBTreeScenario();
    USBTreeScenario(const USBTreeScenario&) = delete;
    USBTreeScenario& operator=(const USBTreeScenario&) = delete;

    // Reports every device present as published, as registering the notifications
    // does, and asks for a scan.
    void Start();
    // Adds the entry and its subtree below the entry at `parentPath`; every USB device
    // in it is published.
    bool PublishNode(std::string_view parentPath, std::shared_ptr<platform::InMemoryRegistryEntry> entry,
                     std::string& error);
    // Takes the entry at `path` and its subtree away; every USB device in it, parents
    // first, is terminated.
    bool TerminateNode(std::string_view path, std::string& error);
    // Adds a serial client with the dial-in path below the USB device at `devicePath`
    // and publishes it.
    bool PublishSerialPort(std::string_view devicePath, const std::string& port, std::string& error);
    bool RunSteps(std::string_view json, std::string& error);

    // What the tree calls when it gives up on its counts: they are reset and every
    // device present is reported again.
    void RestartNotifications();

private:
    void ReportPresent(const platform::RegistryEntryPtr& entry);

    USBTree& m_tree;
    const std::shared_ptr<platform::InMemoryRegistry> m_registry;
    const std::filesystem::path m_baseFolder;
};

}  // namespace qdrm::api
