/*
 * Watches USB devices, buses and USB serial ports on Linux and tells an observer what changes. The
 * thread begun by Start takes changes from two sources: kernel device events, which Handle treats
 * one by one, and regular listings of sysfs, which Check compares with what was told before. Both
 * work on m_reported under m_mutex, so a device found by one source is not announced again by the
 * other. ReportPresentDevices makes the same full report as the thread's first look, but on the
 * caller's thread. Stop wakes the thread through the m_wake eventfd and joins it.
 */
#include "qdrmplatform/usb/LinuxUSBHotPlug.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qdrmplatform/OsThread.h"
#include "qdrmplatform/usb/SysfsAttributes.h"
#include "qdrmplatform/usb/SysfsDevice.h"
#include "qdrmplatform/usb/SysfsUSBDevice.h"
#include "qdrmplatform/usb/UeventSocket.h"

namespace qdrm::platform {

namespace {

// The USB device among the components of a device path ("/devices/.../1-4/1-4:1.0/
// ttyUSB0/tty/ttyUSB0" gives 1-4): the last one that names a device with a location.
std::optional<std::uint32_t> USBLocationInPath(const std::filesystem::path& path) {
    std::optional<std::uint32_t> location;
    for (const auto& part : path) {
        const auto name = sysfs::ParseUSBDeviceName(part.string());
        if (!name || name->IsRootHub()) continue;
        // Later parts overwrite earlier ones: in ".../1-4/1-4.2/1-4.2:1.0/ttyUSB0" the hub 1-4
        // gives 0x01400000, then 1-4.2 replaces it with 0x01420000. The interface part does not
        // parse and changes nothing.
        location = sysfs::LocationFromName(*name);
    }
    return location;
}

bool IsUSBController(const Uevent& event) {
    // PCI class 0x0C03xx: serial bus controller, USB.
    const std::string_view pciClass = event.Field("PCI_CLASS");
    // The field carries no leading zero, so class 0x0C0330 arrives as the five characters "C0330".
    return pciClass.size() == 5 && (pciClass.starts_with("C03") || pciClass.starts_with("c03"));
}

}  // namespace

// The observer is held by reference and must outlive this object, whose thread calls it until Stop
// has joined.
LinuxUSBHotPlug::LinuxUSBHotPlug(Options options, IUSBHotPlugObserver& observer)
    : m_options(std::move(options)), m_observer(observer) {}

LinuxUSBHotPlug::~LinuxUSBHotPlug() { Stop(); }

void LinuxUSBHotPlug::Log(PlatformLogLevel level, const std::string& text) const {
    if (m_options.m_log) m_options.m_log(level, text);
}

void LinuxUSBHotPlug::Start() {
    if (m_thread.joinable() || m_wake >= 0) return;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without the eventfd Stop could not interrupt the poll, so no thread is started.
    // ReportPresentDevices needs neither and still works.
    if (m_wake < 0) {
        Log(PlatformLogLevel::Warning, std::string("USB hot-plug: cannot start: ") + std::strerror(errno));
        return;
    }
    m_thread = std::thread([this] { Run(); });
}

void LinuxUSBHotPlug::Stop() {
    // The flag is set before the write, so the thread finds it set when the poll returns. The
    // eventfd is closed only after the join, because the thread still polls it until then. The
    // join also means that an observer must not call Stop from a callback on the watching thread.
    m_stop.store(true);
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_wake >= 0) ::close(m_wake);
    m_wake = -1;
    m_listening.store(false);
}

// The observer is called on the calling thread here and on the watching thread otherwise, but
// m_mutex keeps the two from calling it at once.
void LinuxUSBHotPlug::ReportPresentDevices() { Check(true); }

void LinuxUSBHotPlug::Run() {
    SetCurrentOsThreadName("USBHotPlug");
    // Listening before the first look at sysfs: nothing falls between the two.
    UeventSocket socket;
    if (m_options.m_listen) {
        boost::system::error_code ec;
        if (socket.Open(ec))
            m_listening.store(true);
        else
            Log(PlatformLogLevel::Info, "USB hot-plug: no kernel device events (" + ec.message() +
                                            "): USB changes are found by looking at sysfs every " +
                                            std::to_string(m_options.m_checkPeriod.count()) + " ms");
    }
    // If this first listing fails, m_reported stays empty and a later Check(false) announces the
    // devices as newly added.
    Check(true);

    auto nextCheck = std::chrono::steady_clock::now() + m_options.m_checkPeriod;
    while (!m_stop.load()) {
        pollfd watched[2] = {{m_wake, POLLIN, 0}, {socket.Fd(), POLLIN, 0}};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end, so an overdue check gives 0. The
        // cast cuts off fractions: with 0.4 ms left the timeout is 0 and the loop goes round until
        // the time is reached.
        const int ready = ::poll(watched, socket.Fd() >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        // A signal is no failure: with EINTR the loop goes on to the time check. Another error
        // ends the thread.
        if (ready < 0 && errno != EINTR) {
            Log(PlatformLogLevel::Warning, std::string("USB hot-plug: poll failed: ") + std::strerror(errno));
            break;
        }
        if (m_stop.load()) break;
        // The clock decides, not a poll that timed out, so a steady flow of events cannot put off
        // the regular check.
        bool checkNow = std::chrono::steady_clock::now() >= nextCheck;
        if (ready > 0 && (watched[1].revents & (POLLIN | POLLERR)) != 0) {
            // One wake-up can stand for several queued events, so the socket is read until it has
            // no more.
            while (true) {
                Uevent event;
                boost::system::error_code ec;
                const auto result = socket.Read(event, ec);
                if (result == UeventSocket::Result::NoMore) break;
                if (result == UeventSocket::Result::Event) {
                    Handle(event);
                } else if (result == UeventSocket::Result::Overflow) {
                    // Nobody knows which events were dropped, so sysfs is compared as a whole once
                    // the queue is read.
                    checkNow = true;
                } else if (result == UeventSocket::Result::Failed) {
                    Log(PlatformLogLevel::Warning, "USB hot-plug: kernel device events lost (" + ec.message() +
                                                       "): from now on only sysfs is looked at");
                    socket.Close();
                    m_listening.store(false);
                    break;
                }
            }
        }
        if (checkNow) {
            Check(false);
            // The period counts from the end of a check, so slow listings do not follow each other
            // without a pause.
            nextCheck = std::chrono::steady_clock::now() + m_options.m_checkPeriod;
        }
    }
}

// On false, out is left as it was. The flag unreadable is only ever set, never cleared, so the
// caller starts it at false; a folder that does not exist counts as unplugged and does not set it.
bool LinuxUSBHotPlug::ReadDevice(const std::string& name, HotPlugUSBDevice& out, bool* unreadable) const {
    const auto parsed = sysfs::ParseUSBDeviceName(name);
    if (!parsed || !sysfs::LocationFromName(*parsed)) return false;
    std::error_code error;
    const auto folder = SysfsDevice::Open(m_options.m_sysfsRoot / "bus" / "usb" / "devices" / name, &error);
    if (!folder) {
        if (unreadable && error != std::errc::no_such_file_or_directory) *unreadable = true;
        return false;
    }
    const auto identity = ReadUSBDeviceIdentity(*folder);
    if (!identity) return false;
    out = {};
    out.m_name = name;
    out.m_location = identity->m_location;
    out.m_deviceNumber = identity->m_deviceNumber;
    out.m_vendorID = identity->m_vendorID;
    out.m_productID = identity->m_productID;
    // The three texts are optional: a device without them is still reported, with empty strings.
    out.m_manufacturer = folder->ReadText("manufacturer").value_or("");
    out.m_product = folder->ReadText("product").value_or("");
    out.m_serialNumber = folder->ReadText("serial").value_or("");
    return true;
}

// An empty snapshot means that nothing is plugged in, nullopt that it is not known. Check depends
// on the difference, since it reports a device missing from a snapshot as removed.
std::optional<LinuxUSBHotPlug::Snapshot> LinuxUSBHotPlug::Enumerate() const {
    Snapshot snapshot;
    const auto devices = ListFolder(m_options.m_sysfsRoot / "bus" / "usb" / "devices");
    if (!devices) return std::nullopt;
    for (const std::filesystem::path& link : *devices) {
        const std::string name = link.filename().string();
        const auto parsed = sysfs::ParseUSBDeviceName(name);
        if (!parsed) continue;
        if (parsed->IsRootHub()) {
            snapshot.m_buses.insert(name);
            continue;
        }
        bool unreadable = false;
        if (HotPlugUSBDevice device; ReadDevice(name, device, &unreadable))
            snapshot.m_devices.emplace(name, std::move(device));
        // A device listed whose folder cannot be opened is not gone: nothing is told from
        // this listing, as from one that failed.
        if (unreadable) {
            // The flag limits the warning to one for a row of failures; it is cleared once a
            // listing gets through all the devices.
            if (!m_openFailed.exchange(true))
                Log(PlatformLogLevel::Warning, "USB hot-plug: cannot open the folder of " + name +
                                                   ": the devices are looked at again later");
            return std::nullopt;
        }
    }
    m_openFailed.store(false);
    // A USB serial port needs a USB device: without one the terminals are not looked at.
    if (snapshot.m_devices.empty()) return snapshot;
    const auto terminals = ListFolder(m_options.m_sysfsRoot / "class" / "tty");
    if (!terminals) return std::nullopt;
    for (const std::filesystem::path& link : *terminals) {
        std::error_code linkError;
        // The link's text is enough, as it names the USB device among its folders; the target
        // itself is not opened.
        const auto target = std::filesystem::read_symlink(link, linkError);
        if (linkError) continue;
        if (const auto location = USBLocationInPath(target))
            snapshot.m_serialPorts.emplace(link.filename().string(), *location);
    }
    return snapshot;
}

std::optional<std::vector<std::filesystem::path>> LinuxUSBHotPlug::ListFolder(const std::filesystem::path& folder) const {
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // An error in the middle ends the loop too, and the entries gathered so far are then dropped,
    // as a partial list would make devices look unplugged.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    // A folder that is not there holds nothing (no USB at all); one that cannot be read
    // (out of file descriptors) says nothing about the devices in it.
    if (!ec || ec == std::errc::no_such_file_or_directory) {
        m_listingFailed.store(false);
        return entries;
    }
    if (!m_listingFailed.exchange(true))
        Log(PlatformLogLevel::Warning, "USB hot-plug: cannot list " + folder.string() + " (" + ec.message() +
                                           "): the devices are looked at again later");
    return std::nullopt;
}

// The caller holds m_mutex. The device is recorded before the observer hears of it.
void LinuxUSBHotPlug::Add(const HotPlugUSBDevice& device) {
    m_reported.m_devices[device.m_name] = device;
    m_observer.USBDeviceAdded(device);
}

void LinuxUSBHotPlug::Check(bool all) {
    // The lock covers the listing as well as the comparison, so no event can change m_reported
    // between the two.
    std::lock_guard lock(m_mutex);
    std::optional<Snapshot> listed = Enumerate();
    if (!listed) {
        // Nothing is reported from a listing that failed: the next check compares again.
        // Asked for everything, the owner has forgotten what it was told, and so does this.
        if (all) m_reported = {};
        return;
    }
    Snapshot& now = *listed;
    // A full report starts from nothing and makes no removal calls. Devices come before their
    // serial ports, and PresentDevicesReported closes the report.
    if (all) {
        m_reported = {};
        m_reported.m_buses = now.m_buses;
        for (const auto& [name, device] : now.m_devices) Add(device);
        for (const auto& [name, location] : now.m_serialPorts) m_observer.SerialPortAdded(location, "/dev/" + name);
        m_reported.m_serialPorts = std::move(now.m_serialPorts);
        m_observer.PresentDevicesReported();
        return;
    }
    // A device whose number changed was unplugged and plugged in again in between.
    for (auto it = m_reported.m_devices.begin(); it != m_reported.m_devices.end();) {
        // Suppose 1-4 was reported with number 5 and is now listed with 9: it is erased and
        // reported as removed here, and the loop below, no longer finding the name, adds it again.
        const auto found = now.m_devices.find(it->first);
        if (found != now.m_devices.end() && found->second.m_deviceNumber == it->second.m_deviceNumber) {
            ++it;
            continue;
        }
        // Copied because the erase destroys the entry that the observer is then told about.
        const HotPlugUSBDevice gone = it->second;
        it = m_reported.m_devices.erase(it);
        m_observer.USBDeviceRemoved(gone);
    }
    for (const auto& [name, device] : now.m_devices)
        if (!m_reported.m_devices.contains(name)) Add(device);
    if (now.m_buses != m_reported.m_buses) {
        m_reported.m_buses = std::move(now.m_buses);
        m_observer.USBControllersChanged();
    }
    // Only new ports are announced; a port that has gone just drops out of the record.
    for (const auto& [name, location] : now.m_serialPorts)
        if (!m_reported.m_serialPorts.contains(name)) m_observer.SerialPortAdded(location, "/dev/" + name);
    m_reported.m_serialPorts = std::move(now.m_serialPorts);
}

void LinuxUSBHotPlug::Handle(const Uevent& event) {
    // Events can be older than what Check has already seen in sysfs, so each device or port event
    // is held against m_reported before the observer is told.
    std::lock_guard lock(m_mutex);
    const std::string name(event.DeviceName());
    const bool added = event.m_action == "add";
    const bool removed = event.m_action == "remove";
    // Other kernel actions, such as "change" or "bind", do not alter what is present.
    if (!added && !removed) return;

    if (event.m_subsystem == "usb" && event.m_deviceType == "usb_device") {
        const auto parsed = sysfs::ParseUSBDeviceName(name);
        if (!parsed) return;
        if (parsed->IsRootHub()) {
            if (added)
                m_reported.m_buses.insert(name);
            else
                m_reported.m_buses.erase(name);
            m_observer.USBControllersChanged();
            return;
        }
        const auto known = m_reported.m_devices.find(name);
        if (removed) {
            // Either it was never reported or Check has already reported it as gone.
            if (known == m_reported.m_devices.end()) return;
            const HotPlugUSBDevice gone = known->second;
            m_reported.m_devices.erase(known);
            m_observer.USBDeviceRemoved(gone);
            return;
        }
        HotPlugUSBDevice device;
        // Gone again already: its removal follows.
        if (!ReadDevice(name, device)) return;
        if (known != m_reported.m_devices.end()) {
            // The same number means that Check was faster and the device is known. A different one
            // means that the removal was missed, so it is reported before the new device.
            if (known->second.m_deviceNumber == device.m_deviceNumber) return;
            const HotPlugUSBDevice gone = known->second;
            m_reported.m_devices.erase(known);
            m_observer.USBDeviceRemoved(gone);
        }
        Add(device);
    } else if (event.m_subsystem == "tty") {
        if (removed) {
            // The observer is not told; freeing the name lets a later "add" of the same port be
            // announced.
            m_reported.m_serialPorts.erase(name);
            return;
        }
        const auto location = USBLocationInPath(event.m_devicePath);
        // Terminals that do not hang on a USB device, such as ttyS0, have no location and are
        // passed over.
        if (!location || m_reported.m_serialPorts.contains(name)) return;
        m_reported.m_serialPorts.emplace(name, *location);
        m_observer.SerialPortAdded(*location, "/dev/" + name);
    } else if (event.m_subsystem == "pci" && IsUSBController(event)) {
        m_observer.USBControllersChanged();
    }
}

}  // namespace qdrm::platform
