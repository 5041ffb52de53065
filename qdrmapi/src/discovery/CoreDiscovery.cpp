// The hub registry's life, the USB tree's events and the jobs they post, and opening.
#include "qdrmapi/discovery/CoreDiscovery.h"

#include <utility>

#include "LogSections.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/usb/IUSBHubPortLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

common::ConnectionDescriptor SerialDescriptorOf(const USBNode& node) {
    common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, node.GetVirtualSerialPort());
    descriptor.SetSerialNumber(node.m_serialNumber);
    return descriptor;
}

}  // namespace

// On which hub's port a device the USB tree found sits, asked only while discovery runs.
class CoreDiscovery::HubPortLookup : public IUSBHubPortLookup {
public:
    explicit HubPortLookup(CoreDiscovery& discovery) : m_discovery(discovery) {}

    bool FindHubNodeForDevice(std::string& hubSerialNumber, std::int32_t& port,
                              const std::string& deviceSerialNumber) const override {
        bool found = false;
        if (deviceSerialNumber.empty()) return false;
        m_guard.Wrap([&] { found = m_discovery.FindHubNodeForDevice(hubSerialNumber, port, deviceSerialNumber); })();
        return found;
    }
    // Waits for a question in progress; later ones find nothing.
    void Close() { m_guard.Close(); }

private:
    CoreDiscovery& m_discovery;
    JobGuard m_guard;
};

CoreDiscovery::CoreDiscovery(CoreDiscoveryTiming timing, DeviceFactory factory)
    : m_timing(timing), m_factory(factory ? std::move(factory) : DeviceFactory(&Device::CreateInstance)) {
    if (auto* tree = USBTree::Instance()) {
        m_usbNodeAddedHandle = tree->m_callbacks.added.Register(
            [this](std::shared_ptr<USBNode> node) { OnUSBTreeNodeAddedOrRemoved(node, true); });
        m_usbNodeRemovedHandle = tree->m_callbacks.removed.Register(
            [this](std::shared_ptr<USBNode> node) { OnUSBTreeNodeAddedOrRemoved(node, false); });
        m_treeProcessedHandle = tree->m_callbacks.processed.Register([this] { EndFirstScan(); });
        if (!tree->IsTreeProcessed()) {
            std::lock_guard lock(m_firstScanMutex);
            m_firstScan = std::make_shared<ActiveInitialDiscoveryRAII>(*this, false);
        }
        // Processed meanwhile: its notice may have come before the token.
        if (tree->IsTreeProcessed()) EndFirstScan();
    }
    // The singleton owns itself; hubs only borrow it until Shutdown takes it back.
    IHubDiscovery::SetCurrent(std::shared_ptr<IHubDiscovery>(this, [](IHubDiscovery*) {}));
    // A device plugged in later learns its hub port when the tree announces it.
    m_hubPortLookup = std::make_shared<HubPortLookup>(*this);
    IUSBHubPortLookup::SetCurrent(m_hubPortLookup);
}

CoreDiscovery::~CoreDiscovery() {
    Shutdown();
    {
        std::lock_guard lock(m_updateHashTimerMutex);
        m_updateHashTimer.reset();
    }
    m_usbNodeAddedHandle.reset();
    m_usbNodeRemovedHandle.reset();
    m_treeProcessedHandle.reset();
    EndFirstScan();
    m_onDiscoverChanged.UnregisterAll();
    m_onDeadHubChanged.UnregisterAll();
    m_onInitialDiscoveryComplete.UnregisterAll();
}

bool CoreDiscovery::IsStopping() const { return m_shuttingDown.load() || ICoreStatus::IsCoreShuttingDown(); }

void CoreDiscovery::Shutdown() {
    if (m_shuttingDown.exchange(true)) return;
    // A wait for a hub to open ends (IsStopping).
    lib::WaitSignal::NotifyAll();
    // Hubs still running report to nobody from here on.
    if (IHubDiscovery::Current().get() == this) IHubDiscovery::SetCurrent(nullptr);
    if (IUSBHubPortLookup::Current() == m_hubPortLookup) IUSBHubPortLookup::SetCurrent(nullptr);
    m_hubPortLookup->Close();
    m_usbNodeAddedHandle.reset();
    m_usbNodeRemovedHandle.reset();
    m_treeProcessedHandle.reset();
    // Waits for a discovery job that is running: its waits end at once now.
    m_jobs.Close();
    Registry hubs;
    {
        // Waits for the readers that make handles from the published list; those that
        // come from now on find none.
        m_readersClosed.store(true);
        std::unique_lock readers(m_publishedReaders);
        std::lock_guard lock(m_discoveredDevicesMutex);
        hubs.swap(m_discoveredDevices);
        PublishRegistry();
    }
    // Outside the lock: a hub's last jobs may still ask the registry while it goes.
    for (auto& [descriptor, pair] : hubs) pair.m_device->Shutdown();
    // Composites go first, as they hold handles on their members.
    while (!hubs.empty()) hubs.erase(std::prev(hubs.end()));
}

void CoreDiscovery::OnUSBTreeNodeAddedOrRemoved(const std::shared_ptr<USBNode>& node, bool added) {
    if (!node || node->GetVirtualSerialPort().empty() || IsStopping()) return;
    if (added) {
        if (!node->IsLikelyQuendariumUnit()) return;
        InitialToken token;
        const auto* tree = USBTree::Instance();
        if (tree && !tree->IsTreeProcessed()) token = std::make_shared<ActiveInitialDiscoveryRAII>(*this);
        lib::TaskManager::Add(m_jobs.Wrap([this, node, token]() mutable { DeviceDiscovery(node, std::move(token)); }),
                              "DeviceDiscovery %08x", node->m_locationID);
    } else {
        // Counted before a worker takes the job: a busy pool may keep it waiting for long.
        {
            std::lock_guard lock(m_discoveredDevicesMutex);
            if (Device* hub = RegisteredHubOn(*node)) hub->CountDeparture();
        }
        lib::TaskManager::Add(m_jobs.Wrap([this, node] { RemoveDiscoveredHub(node); }), "RemoveDiscoveredHub %08x",
                              node->m_locationID);
    }
}

Device* CoreDiscovery::RegisteredHubOn(const USBNode& node) const {
    const common::ConnectionDescriptor descriptor = SerialDescriptorOf(node);
    const auto found = m_discoveredDevices.find(descriptor);
    if (found == m_discoveredDevices.end()) return nullptr;
    // The hub may already be back on another port (the tree announces both at once): the
    // node that left is then no longer the hub's.
    if (found->first.GetAddress() != descriptor.GetAddress()) return nullptr;
    return found->second.m_device.get();
}

bool CoreDiscovery::WaitForDeviceToOpen(const Device& device) const {
    const bool ended = lib::TaskManager::WaitUntilCondition(
        device.StateSignal(),
        [&] {
            if (IsStopping()) return true;
            if (device.GetConnectionErrorCode()) return true;
            const auto state = device.GetDeviceState();
            return state != common::DeviceConnectionState::Connecting &&
                   state != common::DeviceConnectionState::Reconnecting;
        },
        "device to open", m_timing.m_openWait);
    return ended && !IsStopping();
}

void CoreDiscovery::DeviceDiscovery(const std::shared_ptr<USBNode>& node, InitialToken token) {
    const std::string port = node->GetVirtualSerialPort();
    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::DeviceDiscovery(%s:%s:%08x) START%s",
                   PrintableText(node->m_serialNumber).c_str(), port.c_str(), node->m_locationID,
                   token ? " INITIAL" : "");
    const common::ConnectionDescriptor descriptor = SerialDescriptorOf(*node);

    std::unique_lock lock(m_discoveredDevicesMutex);
    if (auto found = m_discoveredDevices.find(descriptor); found != m_discoveredDevices.end()) {
        token.reset();
        DeviceHandle handle(found->second.m_accessor.get());
        if (found->first.GetAddress() != port) {
            QDRM_LOG_DEBUG(kDiscoverySection, "Update connection address for moved hub (%s -> %s)",
                           found->first.GetAddress().c_str(), port.c_str());
            // The entry keeps its device and accessor; only its key changes.
            auto entry = m_discoveredDevices.extract(found);
            entry.key() = descriptor;
            m_discoveredDevices.insert(std::move(entry));
            PublishRegistry();
            lock.unlock();
            handle->UpdateDescriptor(descriptor);
        } else {
            lock.unlock();
        }
        if (handle->WasRemovedFromUSBTree()) {
            QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::DeviceDiscovery() Marked hub %s as reconnected",
                           PrintableText(descriptor.GetSerialNumber()).c_str());
            handle->SetNotRemovedFromUSBTree(node->m_locationID);
            // Its root location is known again once its data is read: until then a dock
            // check would take its control location for it and miss the dock.
            if (WaitForDeviceToOpen(*handle) && !handle->GetConnectionErrorCode()) handle->WaitForDataReady();
            if (IsStopping()) return;
        }
        FindDockPairs();
        UpdateAutoDiscoveredDevicesHash();
        return;
    }
    lock.unlock();

    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::DeviceDiscovery() opening %s", port.c_str());
    DeviceHandle handle = GetOrOpenDevice(descriptor);
    if (!handle) return;
    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::DeviceDiscovery() waiting on %s", port.c_str());
    auto* local = dynamic_cast<LocalDevice*>(handle.get());
    if (local) {
        local->SetControlLocationID(node->m_locationID);
        local->m_inInitialDiscovery.store(true);
    }
    bool ok = WaitForDeviceToOpen(*handle) && !handle->GetConnectionErrorCode() && handle->WaitForDataReady();
    if (IsStopping()) {
        if (local) local->m_inInitialDiscovery.store(false);
        return;
    }
    if (local) local->m_inInitialDiscovery.store(false);
    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::DeviceDiscovery() waited for %s", port.c_str());
    if (ok) {
        StoreDiscoveredHub(handle);
        FindDockPairs();
    } else {
        const boost::system::error_code error = handle->GetConnectionErrorCode();
        if (error)
            QDRM_LOG_WARN("Non-responsive device on %s (%s)", port.c_str(), error.message().c_str());
        else
            QDRM_LOG_WARN("Non-responsive device on %s (timeout)", port.c_str());
        AddDeadHub(handle, *node, error);
    }
    UpdateAutoDiscoveredDevicesHash();
}

void CoreDiscovery::RemoveDiscoveredHub(const std::shared_ptr<USBNode>& node) {
    // No handle: one would open an idle hub only to close it again. The hub object stays
    // until Shutdown, which waits for this job.
    Device* hub = nullptr;
    {
        std::lock_guard lock(m_discoveredDevicesMutex);
        hub = RegisteredHubOn(*node);
    }
    if (!hub) return;
    hub->SetWasRemovedFromUSBTree();
    FindDockPairs();
    UpdateAutoDiscoveredDevicesHash();
}

DeviceHandle CoreDiscovery::GetOpenedDevice(const common::ConnectionDescriptor& descriptor) {
    std::lock_guard lock(m_discoveredDevicesMutex);
    const auto found = m_discoveredDevices.find(descriptor);
    return found == m_discoveredDevices.end() ? DeviceHandle() : DeviceHandle(found->second.m_accessor.get());
}

DeviceHandle CoreDiscovery::GetOrOpenDevice(const common::ConnectionDescriptor& requested) {
    common::ConnectionDescriptor descriptor = requested;
    using Type = common::ConnectionDescriptor::Type;
    const bool addressOnly = descriptor.GetType() == Type::Serial && descriptor.GetSerialNumber().empty();
    // Declared before the lock: a device that lost the race to register goes after it.
    DevicePair pair;
    std::unique_lock lock(m_discoveredDevicesMutex);
    if (DeviceHandle opened = GetOpenedDevice(descriptor)) return opened;
    if (addressOnly) {
        // The port may belong to a hub registered under its serial number, also one that is
        // unplugged for now: when it returns it must be that object, never a second one.
        if (DeviceHandle known = GetRegisteredDeviceOnPort(descriptor.GetAddress())) return known;
    }
    if (IsStopping()) return {};
    pair.m_device = m_factory(descriptor);
    if (!pair.m_device) return {};
    pair.m_accessor = std::make_unique<DeviceAccessor>(pair.m_device.get());
    // try_emplace leaves the pair alone when the key is taken.
    DeviceAccessor* accessor = m_discoveredDevices.try_emplace(descriptor, std::move(pair)).first->second.m_accessor.get();
    PublishRegistry();
    DeviceHandle handle(accessor);
    lock.unlock();
    if (descriptor.GetType() == Type::Dynamic) UpdateAutoDiscoveredDevicesHash();

    if (!addressOnly) return handle;
    const bool ready = WaitForDeviceToOpen(*handle) && !handle->GetConnectionErrorCode() && handle->WaitForDataReady();
    if (IsStopping()) return {};
    if (!ready) return handle;
    {
        const auto identity = handle->GetData_id();
        descriptor.SetSerialNumber(identity->m_serialNumber);
    }
    if (descriptor.GetSerialNumber().empty()) return handle;
    // Registered under its serial number, the hub is found by it, and a USB node of the
    // same hub gets this device instead of a second one on the same port.
    lock.lock();
    if (const auto registered = m_discoveredDevices.find(descriptor); registered != m_discoveredDevices.end() &&
                                                                      registered->second.m_accessor.get() != accessor) {
        // The hub is registered already as another object: this one leaves its port and
        // its place in the lists to it.
        DeviceHandle known(registered->second.m_accessor.get());
        lock.unlock();
        QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::GetOrOpenDevice(%s) hub %s is registered already",
                       requested.GetAddress().c_str(), PrintableText(descriptor.GetSerialNumber()).c_str());
        handle->SetWasRemovedFromUSBTree();
        return known;
    }
    for (auto it = m_discoveredDevices.begin(); it != m_discoveredDevices.end(); ++it) {
        if (it->second.m_accessor.get() != accessor) continue;
        auto entry = m_discoveredDevices.extract(it);
        entry.key() = descriptor;
        m_discoveredDevices.insert(std::move(entry));
        PublishRegistry();
        break;
    }
    lock.unlock();
    handle->UpdateDescriptor(descriptor);
    return handle;
}

void CoreDiscovery::EndFirstScan() {
    {
        InitialToken token;
        std::lock_guard lock(m_firstScanMutex);
        token.swap(m_firstScan);
    }
    s_initialDiscovery.Notify();
}

CoreDiscovery::ActiveInitialDiscoveryRAII::ActiveInitialDiscoveryRAII(CoreDiscovery& discovery, bool hub)
    : m_discovery(discovery) {
    if (hub) m_discovery.m_initialHubs.store(true);
    m_discovery.m_activeInitialDiscoveries.fetch_add(1);
}

CoreDiscovery::ActiveInitialDiscoveryRAII::~ActiveInitialDiscoveryRAII() {
    const bool last = m_discovery.m_activeInitialDiscoveries.fetch_sub(1) == 1;
    s_initialDiscovery.Notify();
    if (last && m_discovery.m_initialHubs.load() && !m_discovery.IsStopping())
        m_discovery.m_onInitialDiscoveryComplete.Notify();
}

}  // namespace qdrm::api
