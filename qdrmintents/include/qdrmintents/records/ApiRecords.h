#pragma once
// The API service's JSON-RPC replies as the actions read them. Each member is named
// exactly as its JSON member; std::optional marks a member that may be missing or null.
// Members the service leaves out when false or empty are optional here too, so that
// its real answers decode (an absent flag reads as false, an absent text as empty).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qdrm::intents {

// The "error" object of a JSON-RPC error reply.
struct JsonRpcErrorContent {
    std::int64_t code = 0;
    std::string message;
};

// A JSON-RPC error reply.
struct JsonRpcError {
    std::string jsonrpc;
    std::int64_t id = 0;
    JsonRpcErrorContent error;
};

// A reply whose result is a boolean.
struct JsonRpcResponse_Bool {
    std::string jsonrpc;
    std::int64_t id = 0;
    bool result = false;
};

// The reply to a hub command line that carries the hub's reply lines.
struct JsonRpcResponse_cli_error {
    std::string jsonrpc;
    std::int64_t id = 0;
    std::vector<std::string> result;
};

struct JSON_USBSpeedCaps {
    std::string Speed;
    std::string Description;
};

struct JSON_USBSpeed {
    std::string Speed;
    std::string Description;
    std::optional<JSON_USBSpeedCaps> Capability;
};

struct JSON_USBPower {
    std::string State;
    std::string Description;
};

struct JSON_USBEndpoints {
    std::int64_t Active = 0;
    std::optional<std::int64_t> Maximum;
    std::optional<std::int64_t> Memory;  // sent only when not zero
};

struct JSON_Battery {
    std::string DataSource;
    std::optional<std::string> TrustLevel;  // sent only when the level has a name
    std::optional<bool> PairingSupported;
    std::optional<std::int64_t> CurrentLevel;
    std::optional<std::int64_t> CurrentTime;
    std::optional<std::int64_t> StartingLevel;
    std::optional<std::int64_t> StartingTime;
    std::optional<std::int64_t> CapacityNew;
    std::optional<std::int64_t> Capacity;
    std::optional<std::string> ChargingStatus;
    std::optional<std::string> Health;
    std::optional<std::int64_t> HealthPercent;
    std::optional<double> Temperature;
};

struct JSON_Device_DiskUsage {
    std::optional<std::int64_t> AmountDataAvailable;
    std::optional<std::int64_t> AmountDataReserved;
    std::optional<std::int64_t> AmountRestoreAvailable;
    std::optional<std::int64_t> TotalDataAvailable;
    std::optional<std::int64_t> TotalDataCapacity;
    std::optional<std::int64_t> TotalDiskCapacity;
    std::optional<std::int64_t> TotalSystemAvailable;
    std::optional<std::int64_t> TotalSystemCapacity;
};

struct JSON_Device_Memory {
    std::optional<std::int64_t> TotalMemory;
    std::optional<std::int64_t> FreeMemory;
};

// One USB device on a hub port. The service sends texts only when they are not empty,
// and the power state and speed only when they are known.
struct JSON_Device {
    std::int64_t VID = 0;
    std::int64_t PID = 0;
    std::optional<std::string> Manufacturer;
    std::optional<std::string> Description;
    std::optional<std::string> SerialNumber;
    std::optional<std::string> VirtualSerialPort;
    std::optional<std::string> DeviceType;
    std::int64_t LocationID = 0;
    std::optional<std::string> DevicePath;
    double USBVersion = 0;
    std::optional<JSON_USBPower> USBPower;
    std::optional<JSON_USBSpeed> USBSpeed;
    std::optional<JSON_USBEndpoints> Endpoints;
    std::optional<JSON_Battery> Battery;
    std::optional<std::string> PhoneSerialNumber;
    std::optional<std::string> PhoneIdentity;
    std::optional<std::string> IMEI;
    std::optional<std::string> PhoneSoftwareVersion;
    std::optional<std::string> PhoneModel;
    std::optional<std::int64_t> PhoneECID;
    std::optional<std::string> PhoneProductType;
    std::optional<std::string> PhoneOSType;
    std::optional<std::string> PhoneColour;
    std::optional<JSON_Device_DiskUsage> PhoneDiskUsage;
    std::optional<JSON_Device_Memory> PhoneMemory;
};

// One hub of the reply to "qdrm_discover". The feature flags come only when true, the
// state may be null, and the USB version comes only when the hub's is known.
struct JSON_Hub {
    std::optional<std::string> Status;
    std::string Manufacturer;
    std::string Firmware;
    std::string Bootloader;
    std::string SerialNumber;
    std::string Group;
    std::string FormFactor;
    std::int64_t PanelID = 0;
    std::string Hardware;
    std::optional<std::string> HostSerialPort;
    std::optional<double> USBVersion;
    std::int64_t LocationID = 0;
    std::int64_t HostPortLocationID = 0;
    std::vector<std::int64_t> RootLocationIDs;
    std::int64_t nrOfPorts = 0;
    bool ExtPSU = false;
    std::int64_t Uptime_sec = 0;
    bool Rebooted = false;
    std::optional<bool> SyncSupported;
    std::optional<bool> FiveVolt;
    std::optional<bool> TwelveVolt;
    std::optional<bool> TemperatureMonitoring;
    std::string HardwareFlags;
    // By port number text ("1", "2", ...).
    std::map<std::string, JSON_Device> Devices;
};

// One found USB device with the hub port it is on.
struct JSON_Find {
    std::int64_t HostPort = 0;
    std::string HostDevice;  // the hub's serial number
    std::string HostSerial;  // the hub's connection text
    std::optional<std::string> HostDescription;
    JSON_Device Device;
};

// The reply to "qdrm_find", by device serial number.
struct JsonRpcResponse_Find_Container {
    std::string jsonrpc;
    std::int64_t id = 0;
    std::map<std::string, JSON_Find> result;
};

// The reply to "qdrm_discover", by hub serial number.
struct JsonRpcResponse_DiscoverAll_Container {
    std::string jsonrpc;
    std::int64_t id = 0;
    std::map<std::string, JSON_Hub> result;
};

struct JSON_GUID {
    std::string id;
    std::string computerId;
};

struct JSON_Host {
    std::string ip;
    std::int64_t port = 0;
    std::optional<std::string> nameServer;
    std::optional<std::string> domainName;
    std::optional<std::string> hostName;
    std::optional<std::string> adapterName;
    std::optional<std::string> adapterType;
};

struct JSON_CPU {
    std::string brand;
    std::string arch;
    std::vector<std::string> features;
    std::int64_t cores = 0;
};

// The API service's details. "host" is missing on a computer without addresses, and
// "install" while the installation folder is unknown.
struct JSON_Version {
    std::vector<std::int64_t> version;
    std::string semver;
    JSON_GUID guid;
    std::optional<std::vector<JSON_Host>> host;
    std::int64_t commitid = 0;
    std::optional<std::string> branch;
    std::vector<std::string> capability;
    std::vector<std::string> notifications;
    std::optional<std::string> install;
    std::string logging;
    std::string settings;
    std::string documentation;
    JSON_CPU cpu;
    std::string os;
};

// The reply to "qdrm_apidetails".
struct JSON_Version_Container {
    std::string jsonrpc;
    std::int64_t id = 0;
    JSON_Version result;
};

}  // namespace qdrm::intents
