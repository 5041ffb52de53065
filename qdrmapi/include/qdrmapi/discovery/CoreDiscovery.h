#pragma once
// The registry of every hub the service has opened. It follows the USB tree: a new node
// of one of the maker's hubs gets a hub device (or its old one back, when the hub was
// seen before), a node that leaves marks its hub removed. Entries are never erased while
// the service runs, so handles on them stay valid until Shutdown. Dock pairs and
// client-defined composites live here too; every lookup of a hub by serial number,
// address or USB location ends here.
//
// Initial discovery: the hubs found by the tree's first scan each carry a token; while
// one lives, discovery is not complete. Discover-changed: a hash over the hubs, taken
// 50 ms after the last change of a burst, notifies its listeners when it differs.
#include <atomic>
#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/device/IHubDiscovery.h"
#include "qdrmapi/device/JobGuard.h"
#include "qdrmapi/usb/LocationID.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmlib/WaitSignal.h"
#include "qdrmlib/Callbacks.h"
#include "qdrmlib/Singleton.h"

namespace qdrm::lib {
class CallbackHandleImplBase;
class TimerHandleBase;
}  // namespace qdrm::lib

namespace qdrm::api {

class USBNode;
class USBTree;

// Kinds of hubs a list asks for, as bits.
enum DiscoveryType : std::uint32_t {
    DiscoveryLocal = 1,      // on a serial port
    DiscoveryNetwork = 2,    // reached over TCP
    DiscoveryComposite = 4,  // dock pairs and client-defined composites
};

// Discovery's waits and delays; tests shorten them.
struct CoreDiscoveryTiming {
    // For a new hub to leave its connecting states.
    std::chrono::nanoseconds m_openWait = std::chrono::seconds(5);
    // From the last change of a burst to the new hash.
    std::chrono::nanoseconds m_hashDelay = std::chrono::milliseconds(50);
};

class CoreDiscovery : public lib::Singleton<CoreDiscovery>, public IHubDiscovery {
public:
    using DeviceFactory = std::function<std::unique_ptr<Device>(const common::ConnectionDescriptor&)>;
    using DeadHubCallback = std::function<void(const Device*, bool, boost::system::error_code)>;
    using DescriptorList = boost::container::small_vector<common::ConnectionDescriptor, 16>;
    using LocationSet = boost::container::flat_set<LocationID, std::less<>,
                                                   boost::container::small_vector<LocationID, 256>>;
    using HandleMap = std::map<common::ConnectionDescriptor, DeviceHandle>;

    // One registered hub. The accessor lives on its own, so that handles on it survive
    // the entry being re-keyed.
    struct DevicePair {
        std::unique_ptr<Device> m_device;
        std::unique_ptr<DeviceAccessor> m_accessor;
    };

    // Counts one hub of the first scan as being opened while any holder keeps it, or
    // (`hub` false) the first scan itself until all its hubs have been announced.
    class ActiveInitialDiscoveryRAII {
    public:
        explicit ActiveInitialDiscoveryRAII(CoreDiscovery& discovery, bool hub = true);
        ~ActiveInitialDiscoveryRAII();
        ActiveInitialDiscoveryRAII(const ActiveInitialDiscoveryRAII&) = delete;
        ActiveInitialDiscoveryRAII& operator=(const ActiveInitialDiscoveryRAII&) = delete;

    private:
        CoreDiscovery& m_discovery;
    };
    using InitialToken = std::shared_ptr<ActiveInitialDiscoveryRAII>;

    // Follows the USB tree when there is one, and becomes the discovery local hubs
    // report to. `factory` makes hub devices (Device::CreateInstance unless given).
    explicit CoreDiscovery(CoreDiscoveryTiming timing = {}, DeviceFactory factory = {});
    ~CoreDiscovery() override;

    // Shuts every hub down and destroys them; no job of discovery runs afterwards and
    // nothing is opened any more.
    void Shutdown();

    // --- USB tree events and their jobs ---

    void OnUSBTreeNodeAddedOrRemoved(const std::shared_ptr<USBNode>& node, bool added);
    void DeviceDiscovery(const std::shared_ptr<USBNode>& node, InitialToken token);
    void RemoveDiscoveredHub(const std::shared_ptr<USBNode>& node);
    // The registered hub whose node this is, or null; under m_discoveredDevicesMutex.
    Device* RegisteredHubOn(const USBNode& node) const;
    // The first scan's hubs have all been announced.
    void EndFirstScan();

    // --- Opening ---

    // The registered hub, created and registered first when there is none; empty when
    // no hub can be made for the descriptor. A serial port alone gives the hub registered
    // on it, also one unplugged for now; without one the hub opened there is waited for
    // and registered under the serial number it reports, or, when that number is
    // registered already, left unused for the registered hub.
    DeviceHandle GetOrOpenDevice(const common::ConnectionDescriptor& descriptor) override;
    // The registered hub, never created; empty when none.
    DeviceHandle GetOpenedDevice(const common::ConnectionDescriptor& descriptor);

    // --- Dead hubs and saved snapshots ---

    void StoreDiscoveredHub(const DeviceHandle& hub);
    void AddDeadHub(DeviceHandle hub, const USBNode& node, boost::system::error_code error);
    void DoOnDeadHubChanged(const LocalDevice* hub, bool dead) override;
    void DoOnDeadHubChanged(const Device& hub, bool dead);
    void OnLocalDeviceStoppedResponding(const Device& hub);
    void OnLocalDeviceStartedResponding(const Device& hub);
    // Tells the listeners of every hub that is dead now.
    void NotifyCurrentlyDeadHubs();

    // --- Dock pairs and composites ---

    void FindDockPairs() override;
    // A client composite from "Dynamic:" and the serial numbers of its member hubs,
    // each the serial port of one of the maker's hubs in the USB tree; false with a null
    // descriptor otherwise.
    bool CreateDynamicDescriptorFromInput(common::ConnectionDescriptor& out, std::string_view text) const;

    // --- Initial discovery and the hash of the hubs ---

    void UpdateAutoDiscoveredDevicesHash() override;
    void DoUpdateAutoDiscoveredDevicesHash();
    // The tree's first scan is processed and every hub it found has been opened.
    bool IsInitialDiscoveryComplete() const;
    // Notified when the first scan ends and when an initial discovery ends: what a wait
    // on IsInitialDiscoveryComplete waits on, also before discovery exists.
    static const lib::WaitSignal& InitialDiscoverySignal() noexcept { return s_initialDiscovery; }
    // What a change of the hash is made from, for one hub.
    static std::uint64_t HubHash(const Device& hub);

    // --- Lookups ---

    Device* GetRawDeviceForConsoleDebug(const common::ConnectionDescriptor& descriptor);
    bool GetConnectionDescriptorFromSerialNumber(common::ConnectionDescriptor& out, std::string_view text) const;
    bool GetConnectionDescriptorBySerialNumber(common::ConnectionDescriptor& out, std::string_view text) const;
    bool GetConnectionDescriptorByAddress(common::ConnectionDescriptor& out, std::string_view text) const;
    // The local hub registered on the serial port: a present one, else one registered
    // under its serial number that is unplugged for now; empty when none.
    DeviceHandle GetRegisteredDeviceOnPort(std::string_view address);
    DeviceHandle GetDeviceBySerialNumber(std::string_view text);
    DeviceHandle GetOrOpenDeviceBySerialNumber(std::string_view text);
    // The registered hub the text names while it is open (something holds a handle on
    // it), never opened nor activated here; empty otherwise.
    DeviceHandle GetHeldDeviceBySerialNumber(std::string_view text);
    // Handles on every present hub. Polled by every client that asks for the hubs: it reads
    // the registry as last published and takes no lock that the registry's writers hold.
    HandleMap GetDiscoveredDevices();
    std::map<common::ConnectionDescriptor, Device*> GetRawDiscoveredDevices();
    std::vector<Device*> GetAllDevices(bool includeRemoved);
    void GetAllDeviceStatuses(std::map<std::string, DeviceStatus>& out);
    // The descriptors of the present hubs of the kinds asked for, from the published list.
    void GetAvailableDeviceList(DescriptorList& out, std::uint32_t kinds);
    // The USB locations of the hubs' own hub chips.
    void GetRootNodesFromDiscoveredDevices(LocationSet& out, const HandleMap& hubs, bool wait) const;
    // The hub (its serial number) and port the USB device with that serial number is on.
    bool FindHubNodeForDevice(std::string& hubSerial, int& port, std::string_view deviceSerial);
    // The hub with a USB location on one of its ports, and that port.
    struct HubPortOfChild {
        common::ConnectionDescriptor m_hub;
        std::string m_serial;
        std::string m_model;
        int m_port = 0;
    };
    // The present hub with the node on one of its ports. With `departed`, for a node that
    // left the tree, else the hub and port the node was last placed on: a hub that leaves
    // forgets its ports' locations before its devices' removals are told.
    bool FindHubPortOfChild(HubPortOfChild& out, const USBNode& node, bool departed);

    lib::Callbacks<std::function<void()>> m_onDiscoverChanged;
    lib::Callbacks<DeadHubCallback> m_onDeadHubChanged;
    lib::Callbacks<std::function<void()>> m_onInitialDiscoveryComplete;
    std::atomic<std::int32_t> m_activeInitialDiscoveries{0};
    static inline lib::WaitSignal s_initialDiscovery;
    std::atomic<std::uint64_t> m_autoDiscoveredDevicesHash{0};
    // Counts the calls of m_onDiscoverChanged (raised before each): the listeners of one
    // change can tell it apart from the next and share what they make of it.
    std::atomic<std::uint64_t> m_discoverChanges{0};

private:
    using Registry = std::map<common::ConnectionDescriptor, DevicePair>;
    class HubPortLookup;

    // Waits until the new hub has left its connecting states; false when it did not
    // in time or the service stops meanwhile.
    bool WaitForDeviceToOpen(const Device& device) const;
    bool IsStopping() const;
    // A serial port that one of the maker's hubs in the USB tree offers.
    static bool IsMakerHubSerialPort(const std::string& address);
    // The USB locations of one hub's own hub chips, from its board description.
    static void AddHubChipLocations(LocationSet& out, const Device& hub);

    const CoreDiscoveryTiming m_timing;
    const DeviceFactory m_factory;

    // One registered hub as GetDiscoveredDevices reads it.
    struct PublishedHub {
        common::ConnectionDescriptor m_descriptor;
        DeviceAccessor* m_accessor = nullptr;
    };
    using PublishedHubs = std::vector<PublishedHub>;
    // Publishes the registry as it is now; under m_discoveredDevicesMutex, after every
    // change of its entries (one added, one re-keyed, all taken by Shutdown).
    void PublishRegistry();
    // What a reader of the published list holds while it reads it and makes handles from
    // it: m_publishedReaders, and the list as last published (null before the first hub).
    // Neither once Shutdown began: the reader then finds no hub and takes no lock.
    struct PublishedRead {
        std::shared_lock<std::shared_mutex> m_gate;
        std::shared_ptr<const PublishedHubs> m_hubs;
    };
    PublishedRead ReadPublished();

    Registry m_discoveredDevices;
    mutable std::recursive_mutex m_discoveredDevicesMutex;
    // The registry's entries as last published, removed hubs included: their mark is read
    // by each reader, as it changes without the registry's lock. The lock is held only to
    // copy or swap the pointer (not a readers' lock: this system's lets a stream of readers
    // hold a waiting publisher off for as long as they come).
    std::shared_ptr<const PublishedHubs> m_published;
    std::mutex m_publishedMutex;
    // Held shared while a published list is read and handles are made from it, and
    // exclusively by Shutdown as it takes the registry: no hub is read, and no handle made
    // on one, that Shutdown destroys. Nothing else takes it exclusively, as a handle's
    // activation may change the registry on the reader's thread (a composite opens its
    // members). Readers that come once Shutdown began (m_readersClosed, ReadPublished) find
    // no hub and take no lock, so that a stream of them cannot hold Shutdown off.
    std::shared_mutex m_publishedReaders;
    std::atomic<bool> m_readersClosed{false};
    // One dock check at a time, start to end: a check that read the hubs before a hub
    // left would otherwise put its dock back after the newer check had taken it out.
    // Recursive, as a dock's activation may report a member's change on this thread.
    std::recursive_mutex m_dockPairsMutex;

    std::shared_ptr<lib::CallbackHandleImplBase> m_usbNodeAddedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_usbNodeRemovedHandle;
    // The first scan counts as an initial discovery until its hubs are all announced:
    // a hub opened before the next one is announced does not end it early.
    std::shared_ptr<lib::CallbackHandleImplBase> m_treeProcessedHandle;
    // Initial discovery completes only for a first scan with hubs.
    std::atomic<bool> m_initialHubs{false};
    std::mutex m_firstScanMutex;
    InitialToken m_firstScan;
    std::shared_ptr<lib::TimerHandleBase> m_updateHashTimer;
    std::mutex m_updateHashTimerMutex;
    // The lines of the list of hubs logged last (none before the first): a list that did
    // not change is not logged again. Guarded by its mutex, which keeps two lists apart.
    std::optional<std::vector<std::string>> m_loggedHubList;
    std::mutex m_loggedHubListMutex;
    std::atomic<bool> m_shuttingDown{false};
    // The USB tree's way to a new device's hub port.
    std::shared_ptr<HubPortLookup> m_hubPortLookup;
    // Closed by Shutdown: no discovery job or hash update runs after it.
    JobGuard m_jobs;
};

}  // namespace qdrm::api
