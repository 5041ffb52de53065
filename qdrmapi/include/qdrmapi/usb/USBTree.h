#pragma once
// The computer's USB tree, rebuilt from the device registry after every hot-plug.
// A scan builds a new tree privately and installs it whole when it differs from the
// current one; subscribers then learn which nodes came and went. Readers copy the
// current tree's pointer under the tree lock and walk it without the lock; nodes they
// hold stay valid after a later scan replaced the tree.
//
// Scans are requested with TriggerDiscover and run 250 ms after the last request of
// a burst. The service core's hot-plug notifications keep the expected-node counts
// (AddExpectedNode, RemoveExpectedNode), remove a vanished device at once
// (RemoveNodeByLocationID) and give a node its late serial port
// (SetNodeSerialPortByLocationId); a scan that disagrees with the counts is repeated,
// at most six times in a row, after which the notifications are restarted. When even
// the scan after a restart disagrees, scans wait for the next notification.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include "qdrmapi/usb/HostControllerType.h"
#include "qdrmapi/usb/LocationIDList.h"
#include "qdrmapi/usb/USBDescriptorRequests.h"
#include "qdrmapi/usb/USBPowerState.h"
#include "qdrmapi/usb/USBTreeTriggerData.h"
#include "qdrmapi/usb/USBVidPid.h"
#include "qdrmlib/Callbacks.h"
#include "qdrmlib/SearchExpression.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/WaitSignal.h"
#include "qdrmplatform/disk/DiskInformation.h"
#include "qdrmplatform/registry/Registry.h"

namespace qdrm::common {
class ConnectionDescriptor;
}

namespace qdrm::lib {
class TaskList;
class TimerHandleBase;
}  // namespace qdrm::lib

namespace qdrm::api {

class USBNode;
class USBTreeDiscoveryData;
class IUSBTreeLookup;
class USBTreeJobGate;
struct USBDriveMappingInfo;

// The tree's delays and limits; tests shorten them.
struct USBTreeTiming {
    // A scan follows the last request of a burst after this.
    std::chrono::nanoseconds m_discoverDelay = std::chrono::milliseconds(250);
    // The changed signal follows the last change of a burst after this.
    std::chrono::nanoseconds m_changedDelay = std::chrono::milliseconds(100);
    // A scan that makes no progress for this long no longer counts as running.
    std::chrono::nanoseconds m_scanTimeout = std::chrono::seconds(30);
    // Consecutive rescans of a scan that disagrees with the expected nodes.
    std::int32_t m_maxRescans = 6;
    // Announcements of one list that run at once.
    std::size_t m_notifyWorkers = 4;
};

// Where the tree reads the system.
struct USBTreePlatform {
    platform::RegistryPtr m_registry;
    platform::DiskInformationPtr m_disks;
};

class USBTree : public lib::Singleton<USBTree> {
public:
    using NodePtr = std::shared_ptr<USBNode>;
    using NodeList = std::vector<NodePtr>;
    using TaskListPtr = std::shared_ptr<lib::TaskList>;

    // One element of the host-controller endpoint report.
    struct HostControllerEndpointInfo {
        std::int32_t usb2EndpointsOpen = 0;   // counted on the USB 2 side (every node)
        std::int32_t usb2EndpointMemory = 0;  // bytes
        std::int32_t usb3EndpointsOpen = 0;   // counted on the USB 3 side (USB 3 nodes only)
        std::int32_t usb3EndpointMemory = 0;
        std::string description;
        NodePtr hub;  // for a controller inside a Brisolt hub: the hub's Thunderbolt root
        LocationID locationID = InvalidLocationID;
        std::int32_t memoryLimit = 0;
        std::int32_t peakMemoryUsage = 0;
    };

    // Registers the tree as the hub state's USB lookup. One request is pending from the
    // start; no scan runs before the first TriggerDiscover.
    USBTree(USBTreePlatform platform, USBTreeTiming timing = {});
    ~USBTree() override;

    const USBTreePlatform& GetPlatform() const { return m_platform; }

    // --- Scanning and change notification ---

    // Records a request and (re)arms the debounce timer.
    void TriggerDiscover();
    // Runs scans until no request is pending; always true.
    bool StartDiscover(boost::system::error_code& ec);
    // One complete scan (registry walk, validation, post-processing, install and
    // announcement); always true.
    bool Discover(USBTreeTriggerData& triggerData, boost::system::error_code& ec);
    // Removes the node at the location and its subtree from the current tree at once
    // and announces them, children before their parent; false when there is none. The
    // current tree is replaced, never changed: its lists are walked without the lock.
    bool RemoveNodeByLocationID(LocationID location);
    // Gives the node at the location, when it has no serial port yet, its newly
    // published serial device path, announced as removed and then added.
    void SetNodeSerialPortByLocationId(LocationID location, const std::string& path);
    // A scan has been processed (its changes announced).
    bool IsTreeProcessed() const { return m_treeProcessed.load(); }
    // Notified once a scan of the tree is processed; for waits on IsTreeProcessed, also
    // before the tree exists.
    static const lib::WaitSignal& ProcessedSignal() noexcept { return s_processed; }
    // The current tree's hash; 0 without one.
    std::uint64_t GetTreeHash() const;
    // A scan runs now; a scan was asked for and has not started yet.
    bool IsDiscoverRunning() const { return m_discoverRunning.load(); }
    bool IsDiscoverPending() const { return static_cast<bool>(m_triggerData); }

    // Subscribers keep the handle Register returns. Added and removed run as pool jobs
    // (on the scanning thread for the first tree); changed follows 100 ms after the
    // last change of a burst; processed runs on the scanning thread once a scan's
    // changes are announced (the first tree's have all run by then).
    struct {
        lib::Callbacks<std::function<void()>> changed;
        lib::Callbacks<std::function<void()>> processed;
        lib::Callbacks<std::function<void(std::shared_ptr<USBNode>)>> added;
        lib::Callbacks<std::function<void(std::shared_ptr<USBNode>)>> removed;
    } m_callbacks;

    // --- Expected nodes ---

    void AddExpectedNode(LocationID location);
    void RemoveExpectedNode(LocationID location);
    void ResetExpectedNodes();
    // What restarts the hot-plug notifications (after which the source reports every
    // present device again); without one only the counts are reset.
    void SetRestartNotificationHandler(std::function<void()> handler);
    // Set by the notification source when it lost count; the next validation restarts it.
    std::atomic<bool> m_restartNotificationsPending{false};

    // --- The apple-fix switch ("apple-fix" in the settings, default on) ---

    static bool IsAppleFixEnabled();
    static void SetAppleFixEnabled(bool enabled);

    // --- Queries over the current tree (empty, false or 0 without one) ---

    NodePtr FindNodeByLocationID(LocationID location) const;
    // Type Unknown searches as the one-argument form; another type must match exactly.
    NodePtr FindNodeByLocationID(LocationID location, HostControllerType type) const;
    NodePtr FindNodeBySerialNumber(std::string_view serial, bool includeInnerNodes, bool requireSerialPort) const;
    NodePtr FindNodeByConnectionDescriptor(const common::ConnectionDescriptor& descriptor) const;
    // The first root below which a node has the location (the root's own not tested).
    NodePtr FindRootNodeContainingLocationID(LocationID location) const;
    // The serial function (a leaf with a serial port) with the serial number as a
    // Serial descriptor; `descriptor` is untouched when there is none.
    bool GetConnectionDescriptorFromSerialNumber(common::ConnectionDescriptor& descriptor,
                                                 std::string_view serial) const;
    bool GetPortNameFromSerialNumber(std::string& portName, std::string_view serial) const;
    // Devices (not hubs, not roots) whose manufacturer, product, serial number or
    // registry path, or whose phone's serial number or name, match the pattern
    // (ECMAScript, case-insensitive, searched anywhere). A pattern longer than
    // kMaxNamePatternLength, one that does not compile, or one too costly to run gives
    // 0 and the reason in `error`.
    std::size_t GetNodesByName(LocationIDList& list, std::string_view pattern, std::string& error) const;
    std::size_t GetNodesByVID(LocationIDList& list, std::uint32_t vendorID) const;
    std::size_t GetNodesByVIDPID(LocationIDList& list, USBVidPid ids) const;
    // Appends every device attached to hubs and controllers, the hubs themselves not.
    void GetAllDiscoveredDevices(NodeList& list) const;
    // Every node, roots included, depth first.
    NodeList GetAllUSBNodesList() const;
    // The roots for an empty node; else the node's children when it belongs to the
    // current tree, and nothing when it does not.
    NodeList GetUSBNodeChildEntries(const NodePtr& node) const;
    // Every node with a serial number by that number; a later node replaces an earlier.
    std::map<std::string, NodePtr> GetNodeListBySerialNumber() const;
    bool IsDepenendentOn(LocationID location, LocationID ancestor) const;
    // The nodes one level (with `deep` also two levels) below the hub's children.
    std::size_t GetUSBConnectionsOnHub(LocationID location, bool deep) const;
    std::uint32_t GetUSBMemoryUsage(const NodePtr& node) const;
    std::vector<HostControllerEndpointInfo> GetUSBHostControllerInformation() const;

    static constexpr std::size_t kMaxNamePatternLength = lib::SearchExpression::kMaxLength;

    // --- Volumes and power, read from the system at each call ---

    USBPowerState GetCurrentPowerState(const USBNode& node) const;
    // Looks a mass-storage node's volume up again while it is missing or not mounted.
    std::shared_ptr<const USBDriveMappingInfo> GetFlashDriveVolume(const NodePtr& node) const;

    // --- The tree as text: one line per node drawn with box-drawing characters, each
    // followed by a line per recorded descriptor error ---

    // One flag per drawn ancestor level: true when that ancestor was the last of its list.
    using LevelFlags = boost::container::small_vector<bool, 10>;

    // Appends the current tree (nothing without one). A non-empty `highlight` turns
    // colours on and marks the lines whose identifier equals it; `identifiers`, when
    // given, gains one entry per line: a device's serial number, a controller's
    // hardware id, an empty text for an error line.
    void GetHumanReadableTree(std::string& out, std::string_view highlight,
                              std::vector<std::string>* identifiers) const;
    // Appends the lines of `nodes` and everything below them.
    void GetHumanReadableTree(std::string& out, const USBTreeDiscoveryData& data, LevelFlags& levels,
                              const NodeList& nodes, std::string_view highlight, std::vector<std::string>* identifiers,
                              int level) const;
    void AppendUSBErrors(const USBNode& node, std::vector<std::string>* identifiers, const LevelFlags& levels,
                         std::string& out, bool colour) const;
    // "  " for each ancestor that was last of its list, "│ " for the others.
    void PrefixBaseLineDrawingCharacters(const LevelFlags& levels, std::string& line) const;
    // The indentation, then below the roots "├─", or "└─" for the last of the list.
    void PrefixLineDrawingCharacters(const LevelFlags& levels, std::string& line, int level, std::size_t position,
                                     const NodeList& nodes) const;

    // --- Descriptor reading during the walk ---

    // Reads the device's configurations (endpoint counts, Android and Apple
    // interfaces), then its BOS descriptor, then checks its device descriptor. Every
    // descriptor that breaks the USB specifications is recorded on the node as a
    // USBError with its bLength (or bMaxPacketSize0). Descriptors go into the node's
    // storage when it has one. Nothing is read when the configuration count cannot be.
    static void GetUSBConfigurationInformation(const std::shared_ptr<USBTreeDiscoveryData>& data,
                                               usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                               const std::shared_ptr<USBNode>& node);
    // Reads the BOS set, keeps it and decodes it.
    static void GetBOSDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                 const std::shared_ptr<USBNode>& node);
    // Checks the capabilities of a BOS set and takes the fastest speed they declare.
    static void DecodeBOSDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                    const std::shared_ptr<USBNode>& node, std::span<const std::uint8_t> bos);
    // Checks the device descriptor's length and its control packet size for the speed.
    static void ValidateUSB(usb::ioctl::USBGetDescriptorIdentifier& identifier, const std::shared_ptr<USBNode>& node);

    // --- Post-processing of a scan (pairing of USB 2 and USB 3 halves) ---

    static void CommonPostProcess(USBTreeDiscoveryData& data, const NodeList& roots);
    static void FixManufacturerAndNames(const NodeList& nodes);
    static void MatchUSB3andUSB2ByContainerID(USBTreeDiscoveryData& data, const NodeList& roots);
    static void MatchUSB3andUSB2BySerialNumber(USBTreeDiscoveryData& data, const NodeList& nodes);
    static NodePtr FindNodeBySerialNumberAndMinUSBVersion(std::string_view serial, const NodeList& nodes,
                                                          std::uint16_t minimumVersion);
    static void AssignUSB3LocationIDsToUSB2Tree(const NodePtr& node, LocationID usb3Location);
    static void PatchMainBrisoltHubNode(const NodePtr& root, const USBTreeDiscoveryData& data);
    // Version, connected speed and endpoint memory of known host controllers.
    static void UpdateHardwareConnectedSpeed(USBNode& node);

    // The control serial device (FTDI 0x0403:0x6015) in a Brisolt hub's subtree.
    static NodePtr FindMainBrisoltHubNodeHelper(const NodeList& nodes, std::string& serial);
    static NodePtr FindMainBrisoltHubNode(const NodeList& nodes, std::string& serial);

    // Every location of the trees, depth first, without InvalidLocationID.
    void GetAddedNodes(std::set<LocationID>& out, const NodeList& nodes) const;
    bool ValidateExpectedNodes(USBTreeDiscoveryData& data);
    // After a scan that disagreed with the counts: false while the last restart of the
    // notifications did not help and no notification came since.
    bool ShouldRescan();

private:
    static inline lib::WaitSignal s_processed;
    using ContainerIDMap = std::map<std::string, NodePtr, std::less<>>;

    // The scan (registry walk)
    void DiscoverAllUSBNodes(const std::shared_ptr<USBTreeDiscoveryData>& data);
    void DiscoverAllUSBNodesHelper(const std::shared_ptr<USBTreeDiscoveryData>& data,
                                   const platform::RegistryEntryPtr& entry);
    void IterateUSBNodes(const std::shared_ptr<USBTreeDiscoveryData>& data, USBNode& parent, NodeList& children,
                         const platform::RegistryEntryPtr& entry, int depth, bool& appleFix);
    void ProcessUSBNode(const std::shared_ptr<USBTreeDiscoveryData>& data, NodeList& children,
                        const platform::RegistryEntryPtr& device, const platform::RegistryEntryPtr& parent,
                        int depth);
    static void AssignSerialPortToNewNode(USBNode& node, const platform::RegistryEntryPtr& device);
    // Volumes: the device's mass-storage kind and the volume of its first unmounted
    // partition, or of its last mounted one; `entry` null: the entry at the node's path.
    void GetMountPointForUSBNode(USBNode& node, platform::RegistryEntryPtr entry) const;
    bool GetMountPointForUSBNodeHelper(USBNode& node, const platform::RegistryEntryPtr& entry) const;
    bool GetMountPointForUSBNode(USBNode& node, const std::string& devicePath,
                                 const platform::RegistryEntryPtr& partition) const;
    // An Apple device without the multiplexer daemon's client: fixed (or, with the fix
    // off, reported) when the previous scan did not see it so.
    void OnAppleDeviceInBadState(const USBNode& node, const platform::USBDeviceAccessPtr& access);
    void FixAppleDevice(const USBNode& node, const platform::USBDeviceAccessPtr& access) const;

    // Thunderbolt controllers of Brisolt hubs
    void DiscoverThunderboltDevicesViaIORegistry(const std::shared_ptr<USBTreeDiscoveryData>& data);
    void IterateThunderboltNodes(const std::shared_ptr<USBTreeDiscoveryData>& data, USBNode& root,
                                 const platform::RegistryEntryPtr& entry, bool renumber, int& counter, int depth);
    void ProcessRootThunderboltNode(const std::shared_ptr<USBTreeDiscoveryData>& data, NodeList& children,
                                    const platform::RegistryEntryPtr& controller,
                                    const platform::RegistryEntryPtr& parent, bool renumber, int& counter,
                                    int depth);

    // The cycle around a scan
    void StartUSBTreeScanTimeout();
    void OnTreeProcessed(const std::shared_ptr<USBTreeDiscoveryData>& data);
    void NotifyTreeChanges(const NodeList& newRoots, const NodeList& oldRoots);
    void NotifyTreeRemovals(const TaskListPtr& hubs, const TaskListPtr& devices, const NodeList& newNodes,
                            const NodeList& oldNodes);
    void NotifyTreeAdditions(const TaskListPtr& hubs, const TaskListPtr& devices, const NodeList& newNodes,
                             const NodeList& oldNodes);
    void DoNotifyAdd(const TaskListPtr& hubs, const TaskListPtr& devices, const NodePtr& node);
    void DoNotifyRemove(const TaskListPtr& hubs, const TaskListPtr& devices, const NodePtr& node);
    void DoNodeRemovalsForTree(const TaskListPtr& hubs, const TaskListPtr& devices, const NodePtr& node);
    void CheckForNodeBelongingToHubNode(const NodePtr& node);
    void TriggerNotifyUSBChanged();
    // Takes out of a finished scan the nodes whose removal the notifications reported
    // after the scan had read them.
    void PruneReportedRemovals(NodeList& nodes);
    void UpdateStoredUSBTreeData(USBTreeDiscoveryData& data);
    void ShowTree(const USBTreeDiscoveryData& data, const char* title) const;

    // The current tree, copied under m_treeMutex.
    std::shared_ptr<USBTreeDiscoveryData> CurrentTree() const;

    const USBTreePlatform m_platform;
    const USBTreeTiming m_timing;

    // Replaced (and its nodes' announcements sorted) under the lock; readers hold it only
    // to copy the pointer. Not a readers' lock: this system's lets a stream of lookups from
    // many threads hold a waiting scan off for as long as they come.
    std::shared_ptr<USBTreeDiscoveryData> m_tree;
    mutable std::mutex m_treeMutex;
    std::atomic<bool> m_treeProcessed{false};
    std::atomic<bool> m_discoverRunning{false};
    std::atomic<std::int32_t> m_discoverDepth{0};
    // Timer handles, each replaced and dropped under m_timerMutex.
    std::mutex m_timerMutex;
    std::shared_ptr<lib::TimerHandleBase> m_discoverTimer;
    std::shared_ptr<lib::TimerHandleBase> m_scanTimeoutTimer;
    std::shared_ptr<lib::TimerHandleBase> m_notifyChangedTimer;
    USBTreeTriggerData m_triggerData;

    std::map<LocationID, std::int32_t> m_expectedNodes;
    std::mutex m_expectedNodesMutex;
    std::int32_t m_rescanCount = 0;  // the scanning thread's alone
    // Expected-node changes so far, and their number once the last restart had reported
    // the devices again (the scanning thread's alone): a scan that still disagrees then
    // waits for a change instead of rescanning and restarting again.
    std::atomic<std::uint64_t> m_notificationCount{0};
    std::optional<std::uint64_t> m_notificationCountAtRestart;
    bool m_waitingForNotification = false;
    // "<location> <serial>" of the Apple devices in a bad state in the last scan, and in
    // the running one (the scanning thread's alone).
    std::set<std::string> m_appleDevicesInBadState, m_appleDevicesInBadStateNow;
    std::mutex m_restartHandlerMutex;
    std::function<void()> m_restartNotificationHandler;

    // Every job and timer job of the tree runs through it; the destructor closes it.
    std::shared_ptr<USBTreeJobGate> m_gate;
    std::shared_ptr<const IUSBTreeLookup> m_lookup;

    static inline std::atomic<bool> m_appleFixEnabled{true};
};

// A colour sequence as it is written when colours are on, and when they are off.
const char* ColourHighlight(const char* sequence);
const char* ColourNoHighlight(const char* sequence);

// Logs a node the scan made (info level).
void DebugPrintNewNode(const USBNode& node);
// The Thunderbolt controller of a Brisolt hub: its inner PCI bridge (below "IOPP")
// carries no tunnel endpoint and is compatible with one of the known Intel controllers,
// whose ids go into `ids`.
bool IsQuendariumThunderboltController(const platform::RegistryEntryPtr& entry, USBVidPid& ids);
// The hub's PCI subsystem ids from the entry's "compatible" list (vendor 0xCA3B).
bool GetQuendariumSubsystemVidPid(USBVidPid& ids, const platform::RegistryEntryPtr& entry);

}  // namespace qdrm::api
