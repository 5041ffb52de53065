/*
 * Passes hot-plug events from the platform's source on to a USBTree. Start creates the source with
 * this object as its listener; from then on an added or removed device first changes the tree's
 * expected counts and then triggers a scan. In the other direction, the tree can call the restart
 * handler set by the constructor, which clears those counts and asks the source to report the
 * present devices again. Stop detaches that handler before it stops the source.
 */
#include "qdrmapi/usb/USBTreeHotPlug.h"

#include <string>

#include "LogSections.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

void LogDevice(const char* what, const platform::HotPlugUSBDevice& device) {
    QDRM_LOG_INFO("IOReg USB device %s: %08x - [%04x:%04x] %s %s %s", what, device.m_location, device.m_vendorID,
                  device.m_productID, PrintableText(device.m_manufacturer).c_str(),
                  PrintableText(device.m_product).c_str(), PrintableText(device.m_serialNumber).c_str());
}

}  // namespace

platform::PlatformLog USBPlatformLog() {
    return [](platform::PlatformLogLevel level, std::string_view text) {
        // The copy supplies the terminating NUL that %s needs and a string_view does not promise.
        const std::string line(text);
        switch (level) {
            case platform::PlatformLogLevel::Debug: QDRM_LOG_DEBUG(kUSBTreeSection, "%s", line.c_str()); break;
            case platform::PlatformLogLevel::Info: QDRM_LOG_INFO("%s", line.c_str()); break;
            case platform::PlatformLogLevel::Warning: QDRM_LOG_WARN("%s", line.c_str()); break;
        }
    };
}

USBTreeHotPlug::USBTreeHotPlug(USBTree& tree) : m_tree(tree) {
    // Clearing must come first, because the reported devices are counted anew and would otherwise
    // be wiped. Before Start there is no source, and only the clearing happens.
    m_tree.SetRestartNotificationHandler([this] {
        m_tree.ResetExpectedNodes();
        if (m_source) m_source->ReportPresentDevices();
    });
}

USBTreeHotPlug::~USBTreeHotPlug() { Stop(); }

void USBTreeHotPlug::Start(platform::LinuxUSBHotPlug::Options options) {
    // With a source already created, the call returns and its options are ignored.
    if (m_source) return;
    if (!options.m_log) options.m_log = USBPlatformLog();
    m_source = std::make_unique<platform::LinuxUSBHotPlug>(std::move(options), *this);
    m_source->Start();
}

void USBTreeHotPlug::Stop() {
    // The restart handler runs on a scan's thread: it goes before the source.
    m_tree.SetRestartNotificationHandler(nullptr);
    if (m_source) m_source->Stop();
}

void USBTreeHotPlug::USBDeviceAdded(const platform::HotPlugUSBDevice& device) {
    LogDevice("ADD", device);
    // Counted before the scan is triggered; a scan that ran first would meet a device it does not
    // expect.
    m_tree.AddExpectedNode(device.m_location);
    m_tree.TriggerDiscover();
}

void USBTreeHotPlug::USBDeviceRemoved(const platform::HotPlugUSBDevice& device) {
    LogDevice("REMOVE", device);
    m_tree.RemoveExpectedNode(device.m_location);
    m_tree.RemoveNodeByLocationID(device.m_location);
    m_tree.TriggerDiscover();
}

void USBTreeHotPlug::SerialPortAdded(std::uint32_t location, const std::string& path) {
    m_tree.SetNodeSerialPortByLocationId(location, path);
}

void USBTreeHotPlug::USBControllersChanged() { m_tree.TriggerDiscover(); }

void USBTreeHotPlug::PresentDevicesReported() { m_tree.TriggerDiscover(); }

}  // namespace qdrm::api
