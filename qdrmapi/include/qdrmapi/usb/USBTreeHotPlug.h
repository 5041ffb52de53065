#pragma once
// Feeds the USB tree from the system's hot-plug events, as the service core's
// notification handlers do: a USB device that appears is expected and a scan is
// requested; one that goes is no longer expected, leaves the current tree at once and
// a scan is requested; a serial port that appears is given to its node; a changed host
// controller requests a scan. When the tree loses count, the expected nodes are reset
// and every device present is reported again.
#include <memory>

#include "qdrmplatform/PlatformLog.h"
#include "qdrmplatform/usb/LinuxUSBHotPlug.h"

namespace qdrm::api {

class USBTree;

// Platform messages in the service log (debug lines in the section "api.usbtree").
platform::PlatformLog USBPlatformLog();

class USBTreeHotPlug : public platform::IUSBHotPlugObserver {
public:
    // The tree must outlive this object, which becomes its notification restarter.
    explicit USBTreeHotPlug(USBTree& tree);
    ~USBTreeHotPlug() override;
    USBTreeHotPlug(const USBTreeHotPlug&) = delete;
    USBTreeHotPlug& operator=(const USBTreeHotPlug&) = delete;

    // Starts following the system's USB devices through sysfs and kernel events.
    void Start(platform::LinuxUSBHotPlug::Options options);
    // No call reaches the tree after this.
    void Stop();
    // Whether the kernel's device events are being read.
    bool IsListening() const { return m_source && m_source->IsListening(); }

    void USBDeviceAdded(const platform::HotPlugUSBDevice& device) override;
    void USBDeviceRemoved(const platform::HotPlugUSBDevice& device) override;
    void SerialPortAdded(std::uint32_t location, const std::string& path) override;
    void USBControllersChanged() override;
    void PresentDevicesReported() override;

private:
    USBTree& m_tree;
    std::unique_ptr<platform::LinuxUSBHotPlug> m_source;
};

}  // namespace qdrm::api
