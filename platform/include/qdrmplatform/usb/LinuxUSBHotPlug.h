#pragma once
// USB hot-plug on Linux: the devices present in sysfs are reported first, then the
// kernel's device events (a netlink socket) report USB devices that come and go,
// serial ports that appear and USB host controllers that change. Every
// `m_checkPeriod` sysfs is compared with what was reported, and any difference is
// reported as the events would have: this is what finds changes where no events
// arrive (a container gets none; a full socket loses some). Without a socket at all
// the checks alone report changes.
//
// Devices without a location (a port above 15, more than six hops) are not reported,
// nor devices that do not count as one (ReadUSBDeviceIdentity). A sysfs folder that
// cannot be listed (out of file descriptors) reports nothing, not every device gone.
// The observer is called on one thread at a time (the source's own, or the caller of
// ReportPresentDevices) and must not call back into the source.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qdrmplatform/PlatformLog.h"
#include "qdrmplatform/usb/Uevent.h"

namespace qdrm::platform {

struct HotPlugUSBDevice {
    std::string m_name;  // as the kernel names it: "1-4.2"
    std::uint32_t m_location = 0;
    std::uint64_t m_deviceNumber = 0;  // a device plugged in again gets another
    std::uint16_t m_vendorID = 0;
    std::uint16_t m_productID = 0;
    std::string m_manufacturer;
    std::string m_product;
    std::string m_serialNumber;
};

class IUSBHotPlugObserver {
public:
    virtual ~IUSBHotPlugObserver() = default;
    virtual void USBDeviceAdded(const HotPlugUSBDevice& device) = 0;
    virtual void USBDeviceRemoved(const HotPlugUSBDevice& device) = 0;
    // A serial port ("/dev/ttyUSB0") of the USB device at `location` appeared.
    virtual void SerialPortAdded(std::uint32_t location, const std::string& path) = 0;
    // A USB host controller or one of its buses came or went.
    virtual void USBControllersChanged() = 0;
    // Every device present has been reported as added, at the start or on request.
    virtual void PresentDevicesReported() = 0;
};

class LinuxUSBHotPlug {
public:
    struct Options {
        std::filesystem::path m_sysfsRoot = "/sys";
        std::chrono::milliseconds m_checkPeriod{2000};
        bool m_listen = true;  // false: checks only
        PlatformLog m_log;
    };

    // The observer must outlive the source.
    LinuxUSBHotPlug(Options options, IUSBHotPlugObserver& observer);
    ~LinuxUSBHotPlug();
    LinuxUSBHotPlug(const LinuxUSBHotPlug&) = delete;
    LinuxUSBHotPlug& operator=(const LinuxUSBHotPlug&) = delete;

    // Starts the source's thread, which reports every device present and then follows
    // the changes. Once.
    void Start();
    // Ends the thread; no observer call follows. Not from an observer call.
    void Stop();
    // Reports every device present again (after the owner lost count), on this thread.
    void ReportPresentDevices();
    // Whether kernel events are being read (false before Start and without a socket).
    bool IsListening() const { return m_listening.load(); }

private:
    struct Snapshot {
        std::map<std::string, HotPlugUSBDevice> m_devices;
        std::set<std::string> m_buses;
        std::map<std::string, std::uint32_t> m_serialPorts;  // tty name -> device location
    };

    void Run();
    // What sysfs holds now; none when a folder could not be listed.
    std::optional<Snapshot> Enumerate() const;
    std::optional<std::vector<std::filesystem::path>> ListFolder(const std::filesystem::path& folder) const;
    // Reports what differs from what was reported; with `all` every device present.
    void Check(bool all);
    void Handle(const Uevent& event);
    void Add(const HotPlugUSBDevice& device);
    // False for a name that is no whole device; `unreadable` set when its folder is there
    // but could not be opened (out of file descriptors), which says nothing of the device.
    bool ReadDevice(const std::string& name, HotPlugUSBDevice& out, bool* unreadable = nullptr) const;
    void Log(PlatformLogLevel level, const std::string& text) const;

    const Options m_options;
    IUSBHotPlugObserver& m_observer;
    std::mutex m_mutex;  // what was reported, and the observer calls
    Snapshot m_reported;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_listening{false};
    mutable std::atomic<bool> m_listingFailed{false};  // said once until a listing works again
    mutable std::atomic<bool> m_openFailed{false};     // said once until a whole listing is read
    int m_wake = -1;
    std::thread m_thread;
};

}  // namespace qdrm::platform
