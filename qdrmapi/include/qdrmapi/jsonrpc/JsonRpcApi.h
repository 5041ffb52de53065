#pragma once
// Runs the JSON-RPC texts of one client connection: checks each request, looks its
// method up in the method table, tests the caller's scope and calls the method's
// handler, which writes "result" or "error" into the reply.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/device/FirmwareType.h"
#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/jsonrpc/DictionaryResult.h"
#include "qdrmapi/jsonrpc/RequestHub.h"
#include "qdrmapi/rfid/RFIDCardStatus.h"
#include "qdrmapi/usb/LocationIDList.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmhttp/jsonrpc/JsonRpcApiErrorCodes.h"
#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::http {
struct AnswerPlace;
class CommonApiInterface;
}
namespace qdrm::lib {
class CallbackHandleImplBase;
}

namespace qdrm::api {

class BatteryData;
struct BatteryValues;
class DeviceHandle;
class FirmwareUpdateResult;
class HeldHubs;
class LocalDevice;
class RFIDUser;
class USBNode;
struct USBDriveMappingInfo;
namespace data {
class SlotConnectionState;
}

// Writes "FlashDrive" into `target` when a drive is given.
void AddFlashDriveInfo(json::ValueReference target, const std::shared_ptr<const USBDriveMappingInfo>& drive);
// One member per port (named by its number) with the port's location of the kind;
// true when a location was found (with Current: when the hub has a port).
bool PopulateLocationIDForPort(json::ValueReference result, const DeviceHandle& hub, data::PortType kind);

class JsonRpcApi {
public:
    using Handler = void (JsonRpcApi::*)(json::ValueReference reply, json::ConstValueReference request);
    struct CommandConfig {
        Handler handler;
        const http::JWTScopeType* scope;
    };

    explicit JsonRpcApi(http::CommonApiInterface& connection);
    ~JsonRpcApi();
    JsonRpcApi(const JsonRpcApi&) = delete;
    JsonRpcApi& operator=(const JsonRpcApi&) = delete;

    // The most requests one batch may hold.
    static constexpr std::size_t kMaxBatchRequests = 100;

    // One request object, or every element of a batch array (the reply becomes an array
    // with one answer per element, in order). A longer batch is answered with one
    // "Invalid Request" error and none of it runs.
    void Run(json::DocumentCreatorReference reply, json::ConstValueReference request);
    // Checks and runs one request; true only when its handler ran and returned normally.
    bool HandleSinglePacket(json::ValueReference reply, json::ConstValueReference request);
    // Where the request (or batch) is answered, decided with one look at each hub it names:
    // on the job pool, in its lane (HubLane), when running it may wait on a hub or on
    // discovery, which every method may but the few that answer from what the service
    // holds (and reads of a hub's held data, ReadsHeldData); at once otherwise. Its hold
    // (HeldHubs) has every connection handle it names in use until its answer is sent, and
    // the hubs whose held data it reads at once.
    static http::AnswerPlace WhereToAnswer(const rapidjson::Value& request);
    // The lane of the job pool in which the request (or batch) waits for a worker
    // (HubLane.h): that of the one hub its calls name (by a handle or a name, or by a
    // device on the hub's port), the lane of several hubs when they name more than one,
    // and none (the pool's own queue) when they name no hub.
    static std::string HubLane(const rapidjson::Value& request);
    // Whether running the request may give its turn among the lanes between two of its
    // steps: a batch of several calls, or a settings script (the key "settings" set), alone
    // or in a batch of its own.
    static bool MayGiveTurn(const rapidjson::Value& request);
    // Whether a read of what the service holds of the hub `name` names (a handle, or a
    // serial number of a hub open already) may be answered at once, off the hub's lane:
    // its records are current, and it is neither locked, removed nor closing; and when a
    // `key` is read, they hold it (ReadsHeldKey). One look, whose outcome `held` keeps for
    // the answer: a handle is in use whatever it finds, and a hub found by its name is held
    // when it may be read.
    static bool ReadsHeldData(HeldHubs& held, const rapidjson::Value& name, std::string_view key = {});
    // Whether a read of the key is one of what the hub's records hold: a pseudo-key as its
    // dispatch marks it, any other key as the hub's dictionary says (HoldsReading).
    static bool ReadsHeldKey(const Device& hub, std::string_view key);
    // The hub a serial number, port or composite name names: the one the decision of where
    // to answer found for it (HeldHubs) when it looked; otherwise, on a network thread, only
    // one open already (opening waits on the hub), elsewhere opened when needed.
    static DeviceHandle GetHubByName(std::string_view name);
    // The hub's records are complete and current; a network thread never waits for them.
    static bool HubDataReady(const Device& hub);
    // The handler of `method` when it exists and the connection may use it; otherwise
    // null, with `error` set when the connection lacks the method's scope.
    const CommandConfig* FindCommandHandler(const char* method, std::string& error) const;

    // Writes "error" with the code and its own text (null for a code without one).
    static void JsonSetError(json::ValueReference reply, http::JsonRpcApiErrorCodes code);
    // Writes "error" with the code and the formatted text (a null format: the code's text).
    static void JsonSetError(json::ValueReference reply, http::JsonRpcApiErrorCodes code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // Drops every notification subscription; notification jobs still queued for the
    // connection then do nothing. Nothing is subscribed afterwards.
    void Shutdown();

    // --- Notifications to the client (JSON-RPC requests without "id") ---

    // The notification kinds the client subscribed to; 0 for none.
    std::uint32_t GetNotificationMask() const noexcept { return m_notificationMask.load(); }
    // Replaces the client's subscription with `mask`, registering afresh with the source
    // of every chosen kind; true when it changed. A client that subscribes to anything
    // waits for notifications, so its connection's read time-out goes off.
    bool SetNotificationMask(common::NotificationType mask);
    // "jsonrpc" and "method" (the kind's text) of a new notification.
    static void PrepareNotificationPacket(json::DocumentCreator& packet, common::NotificationType kind);
    // `change`: the number of the change (CoreDiscovery::m_discoverChanges); every
    // subscriber of one change gets the same text, made once.
    void HandleDiscoverChangedNotification(std::uint64_t change);
    void HandleDeadHubNotification(const Device* hub, bool dead, const boost::system::error_code& error);
    // `kind`: UsbDeviceAttached or UsbDeviceDetached.
    void HandleUsbDeviceAddedOrRemoved(const std::shared_ptr<USBNode>& node, common::NotificationType kind);
    void HandleRFIDReceived(const char* card, RFIDCardStatus status);
    void HandleCertificateChanged(bool changed);
    void HandleFirmwareProgress(const LocalDevice* hub, const FirmwareUpdateResult& update);
    void HandleUsbTreeChanged();

    // --- Hubs: discovery, handles, keys ---

    // How a hub is opened.
    enum class DaemonConnectionType : std::int32_t { None = 0, Local = 1, Remote = 2, Docks = 3 };

    void qdrm_discover(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_discover_id_to_os_reference(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_open(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_close(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_closeandlock(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_unlock(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_get(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_getdictionary(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_set(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_setdictionary(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_remote_apiversion(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_cli(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_data(json::ValueReference reply, json::ConstValueReference request);

    // The method the request called, for texts that name it (two names may share a
    // handler); `handler` when it names none.
    static const char* CalledMethod(json::ConstValueReference request, const char* handler);
    // True when "params" is an array of at least `count` elements; else -32602 with `message`.
    static bool ValidateParams(json::ValueReference reply, json::ConstValueReference request, unsigned count,
                               const char* message);
    // The hub params[0] names (a connection handle or a hub serial number) once the first
    // discoveries are done and params holds index + 1 elements; refuses a locked, removed,
    // unready or closing hub. An empty one after writing the error.
    RequestHub ValidateParamsHandle(json::ValueReference reply, json::ConstValueReference request, unsigned index,
                                    const char* message);
    // Up to 15 s for the USB tree's first scan, or for initial hub discovery; -10009 otherwise.
    static bool WaitForUSBDiscovery(json::ValueReference reply);
    static bool WaitForInitialDiscovery(json::ValueReference reply);
    // A hub for an integer connection handle (the one the decision of where to answer
    // found, when it looked) or a hub serial number (GetHubByName); empty otherwise.
    static DeviceHandle GetOpenedDeviceFromParam(json::ConstValueReference param);
    // A pseudo-key's answer, else the hub's get dictionary into "result" ("result" is
    // removed again on failure).
    DictionaryResult GetDictionaryValue(json::ConstValueReference params, std::string_view key,
                                        json::ValueReference reply, const DeviceHandle& hub);
    // True when the key is a pseudo-key; the reply is then written (result or error).
    bool qdrm_connect_get_PseudoKey(json::ValueReference reply, const DeviceHandle& hub, std::string_view key,
                                    json::ConstValueReference params);
    // `method`: the method called, which a refusal names.
    bool qdrm_connect_set_PseudoKey(json::ValueReference reply, const char* method, const DeviceHandle& hub,
                                    std::string_view key, json::ConstValueReference params);
    // The hub's health readings into `result`; false, with nothing written, when the hub
    // gives none.
    static bool qdrm_connect_get_Health(json::ValueReference result, const DeviceHandle& hub);
    static bool qdrm_connect_get_Gates(json::ValueReference reply, const DeviceHandle& hub, bool detailed);
    // Opens the hub for a new connection handle; see the handle manager.
    DeviceHandle OpenDeviceWithDictionary(int& handle, http::JsonRpcApiErrorCodes& error,
                                          boost::system::error_code& connectionError, std::string_view serialNumber,
                                          DaemonConnectionType type, std::string_view password);
    void LockUnlockHelper(json::ValueReference reply, json::ConstValueReference request, const char* method,
                          bool lock);
    // The builders of qdrm_discover's answers.
    bool IsHubDiscoverable(const DeviceHandle& hub);
    bool DiscoverAllDevicesHelper(json::ValueReference entry, const DeviceHandle& hub,
                                  const common::ConnectionDescriptor& descriptor);
    void DiscoverAllDevices(json::ValueReference reply);
    void DiscoverLocalDevices(json::ValueReference reply);
    void DiscoverRemoteDevices(json::ValueReference reply);
    void DiscoverDockDevices(json::ValueReference reply);
    // The hub summary shared by discovery results and hub notifications.
    static void AddHubBasicsToJson(json::ValueReference target, const Device* hub);

    // Handles are numbered across all connections, from 2 on.
    static inline std::atomic<std::int32_t> m_nextClientConnectionHandle{1};

    // Method handlers.
    void qdrm_apiversion(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_exit(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_apidetails(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_config_get(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_config_set(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_notifications(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_pair_device(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_crash_reports(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_logging_sections(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_remote_set_password(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_remote_add_device(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_connection_remote_clear_devices(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_certificate(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_authentication(json::ValueReference reply, json::ConstValueReference request);

    // --- Firmware files and firmware updates of hubs ---

    void qdrm_firmware(json::ValueReference reply, json::ConstValueReference request);
    // The "update" sub-command: params ["update", hub, {firmware type code: file name in
    // the firmware folder, ...}]; "result" true once the update is queued.
    void StartFirmwareUpdate(json::ValueReference reply, json::ConstValueReference request);
    // The status object of one update of the hub (a null hub: one not on a serial port).
    static void PopulateFirmwareUpdateStatus(const LocalDevice* hub, const FirmwareUpdateResult& update,
                                             json::ValueReference target);
    // "CurrentFirmwareUpdate" and "RecentFirmwareUpdate" of a local hub; `logName` names
    // the caller in debug lines.
    static void PopulateFirmwareUpdateInformation(const DeviceHandle& hub, json::ValueReference target,
                                                  const char* logName);
    // "un", "ps", "pd" and "st" give the main board, "db" the display board, "mc" the
    // proxy board; any other code None. Case-sensitive.
    static FirmwareType GetFirmwareUpdateTypesFromString(const char* code);
    // "un", "db", "mc", "all"; "none" for any other value.
    static const char* GetFirmwareTypeString(FirmwareType type);
    // The same, but the main board by the hub's own code ("ps", "un" ...) when it has one.
    static std::string GetFirmwareTypeString(const LocalDevice* hub, FirmwareType type);
    // Every firmware code the file holds with its version; false with the reason in `error`.
    static bool ReadFirmwareVersion(std::map<std::string, std::string>& versions, const std::string& path,
                                    std::string& error);

    // --- The JSON of USB nodes, attached phones and hub ports ---

    // The node's location, version, errors, power, speed and endpoints.
    static void AddUSBNodeInformation(json::ValueReference target, const USBNode& node);
    // "USBErrors" when the node failed to connect or has descriptor findings.
    static void PopulateUSBErrors(json::ValueReference target, const USBNode& node);
    static void PopulateUsbConnectionError(json::ValueReference array, const USBNode& node);
    static void PopulateUSBDescriptorErrors(json::ValueReference array, const USBNode& node);
    // A device entry: identity (with `identity`), host controller, flash drive and phone
    // (with `battery`) and the entries of the children (with `children`).
    static void AddPortInfoChildNodesHelper(json::ValueReference target, const std::shared_ptr<USBNode>& node,
                                            bool children, bool battery, bool identity);
    // The tree below the port's device; false, writing nothing, when the port has none.
    static bool AddUSBTreeDumpFromNode(json::ValueReference target, const data::SlotConnectionState& slot,
                                       bool battery);
    static void AddHostControllerEndpointInformation(json::ValueReference target, const std::shared_ptr<USBNode>& node);
    // The battery object; false, writing nothing, without a record.
    static bool AddBatteryInfo(json::ValueReference target, const std::shared_ptr<const BatteryData>& record);
    static bool AddBatteryInfo(json::ValueReference target, const std::string& usbSerialNumber);
    // The phone's identity, storage and memory, written into `target` itself.
    static void AddBatteryExtra(json::ValueReference target, const BatteryValues& record);
    // The entry of one hub port.
    static void qdrm_connect_get_PortInfo(json::ValueReference target, const DeviceHandle& hub,
                                          const data::SlotConnectionState& slot);
    // Where the hub's ports lie in the USB tree: every kind of location per port, or,
    // with an option in params[2], the locations of that kind.
    static DictionaryResult PopulatePortLocationIDs(json::ValueReference result, const DeviceHandle& hub,
                                                    json::ConstValueReference params);

    // --- The USB tree and the devices on hub ports ---

    void qdrm_get_usbtree(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_find(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_get_usb(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_device_get(json::ValueReference reply, json::ConstValueReference request);
    void qdrm_device_set(json::ValueReference reply, json::ConstValueReference request);
    // "result" for the found locations: each device by its serial number (or in
    // "NoSerial"), with the hub and port it hangs under.
    static void PrepareUSBNodeFindResults(json::ValueReference reply, const LocationIDList& locations);

private:
    // The ready hub holding the device that params[0] names, with the device's port;
    // empty after writing the error (params shorter than `count`: the usage text).
    static DeviceHandle DeviceHubPort(json::ValueReference reply, json::ConstValueReference params, unsigned count,
                                      const char* usage, int& port);
    // Whether the caller holds `scope`, which a form of `method` needs beyond the scope
    // of its table entry; otherwise writes the refusal that the dispatcher would write.
    bool RequireScope(json::ValueReference reply, const char* method, const http::JWTScopeType& scope);
    // Whether the caller may change a guarded setting: an administrator's token, or a
    // client on this computer without a token (the transport let it in as trusted).
    bool MayChangeGuardedSettings();

    // What a queued notification job holds of its connection: this object while it takes
    // notifications, nothing once it has shut down.
    class NotificationTarget;
    using Subscriptions = boost::container::flat_map<
        std::uint32_t, std::shared_ptr<lib::CallbackHandleImplBase>, std::less<>,
        boost::container::small_vector<std::pair<std::uint32_t, std::shared_ptr<lib::CallbackHandleImplBase>>, 12>>;

    // The registration of one kind with its source; empty when the source does not exist.
    std::shared_ptr<lib::CallbackHandleImplBase> Subscribe(common::NotificationType kind);
    void Send(const json::DocumentCreator& packet);

    http::CommonApiInterface& m_connection;
    std::atomic<std::uint32_t> m_notificationMask{0};
    // One registration per subscribed notification kind, and the RFID tokens of the
    // two card kinds, under m_subscriptionMutex.
    Subscriptions m_subscriptions;
    std::shared_ptr<RFIDUser> m_rfidReceivedUser;
    std::shared_ptr<RFIDUser> m_rfidRemovedUser;
    bool m_shutDown = false;
    std::mutex m_subscriptionMutex;
    std::shared_ptr<NotificationTarget> m_notificationTarget;
};

}  // namespace qdrm::api
