/*
 * Gives the fixed English message for an API error code, either as the enum or as a plain number.
 * The number is cast and goes through the same switch, so both forms agree. The result is a string
 * literal that nobody has to free, or null, so a caller must test it before using it as text.
 */
#include "qdrmhttp/jsonrpc/JsonRpcApiErrorCodes.h"

namespace qdrm::http {

const char* GetJsonRpcApiErrorCodeString(JsonRpcApiErrorCodes code) {
    using enum JsonRpcApiErrorCodes;
    // There is no default case, which lets compilers warn about an enumerator that has no message
    // yet.
    switch (code) {
        case Ok: return nullptr;
        case ParseError: return "Parse error";
        case InvalidRequest: return "Invalid request";
        case MethodNotFound: return "Method not found";
        case InvalidParams: return "Invalid params";
        case InternalError: return "Internal error";
        case NoMemoryToSpare: return "No memory to spare";
        case IdNotFound: return "ID not found";
        case NoHandlingThread: return "No handling thread";
        case KeyNotFound: return "Key not found";
        case ErrorSettingValue: return "Error setting value";
        case InvalidHandle: return "Invalid handle";
        case CommunicationTimeout: return "Timeout on communication";
        case SocketDropped: return "Socket connection to remote has dropped";
        case MethodRemoved: return "This method has been removed";
        case SystemNotReady: return "System not ready. Try again";
        case FirmwareUpdateError: return "Error performing firmware update";
        case FirmwareFileError: return "Firmware file error";
        case DeviceNotFound: return "Device not found";
        case HubNotFound: return "Hub not found";
        case SerialPortOpenFailed: return "Could not open serial port connection to hub";
        case InvalidDynamicHub: return "Invalid dynamic hub specified";
        case HubLocked: return "Hub is locked";
        case MissingFirmware: return "Missing firmware";
        case PermissionDenied: return "Permission denied";
    }
    // Reached by a number that matches no enumerator. The result is the same null as for Ok, so
    // null alone does not prove success.
    return nullptr;
}

const char* GetJsonRpcApiErrorCodeString(std::int32_t code) {
    return GetJsonRpcApiErrorCodeString(static_cast<JsonRpcApiErrorCodes>(code));
}

}  // namespace qdrm::http
