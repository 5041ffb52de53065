#pragma once
// The codes of JSON-RPC error objects and their fixed messages.
#include <cstdint>

namespace qdrm::http {

enum class JsonRpcApiErrorCodes : std::int32_t {
    Ok = 0,
    // JSON-RPC 2.0's own.
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
    // A server error of JSON-RPC's range: the service had no memory to spare (for a
    // batch's replies), so the request was not run.
    NoMemoryToSpare = -32000,
    // The service's own.
    IdNotFound = -10001,
    NoHandlingThread = -10002,
    KeyNotFound = -10003,
    ErrorSettingValue = -10004,
    InvalidHandle = -10005,
    CommunicationTimeout = -10006,
    SocketDropped = -10007,
    MethodRemoved = -10008,
    SystemNotReady = -10009,
    FirmwareUpdateError = -10010,
    FirmwareFileError = -10011,
    DeviceNotFound = -10012,
    HubNotFound = -10013,
    SerialPortOpenFailed = -10014,
    InvalidDynamicHub = -10015,
    HubLocked = -10016,
    MissingFirmware = -10017,
    PermissionDenied = -10018,
};

// The code's message; null for Ok and for any value that is not a code.
const char* GetJsonRpcApiErrorCodeString(JsonRpcApiErrorCodes code);
const char* GetJsonRpcApiErrorCodeString(std::int32_t code);

}  // namespace qdrm::http
