// qdrm_pair_device: pairs or unpairs an attached phone through the battery monitor.
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

// Looks up a phone by its USB serial number in the battery monitor and passes the pair or unpair
// request to its record, answering with what InitiatePairing returns. Each failed check writes
// InvalidParams and returns, so the device is acted on only once it is found and says that it
// supports pairing.
void JsonRpcApi::qdrm_pair_device(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference params = request["params"];
    const json::ConstValueReference serial = params[0];
    if (!params->IsArray() || params->Empty() || !serial->IsString() || serial->GetStringLength() == 0)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams,
                            "Usage: qdrm_pair_device('DeviceSerialNumber') // Note that this is the USB Serial number "
                            "(UDID for iPhone)");
    const json::ConstValueReference flag = params[1];
    // A null flag pairs, as true does; any other value unpairs, even the number 1 or the text
    // "true".
    const bool pair = flag->IsNull() || (flag->IsBool() && flag->GetBool());

    const BatteryMonitor* monitor = BatteryMonitor::Instance();
    const std::shared_ptr<BatteryData> device =
        monitor ? monitor->GetBatteryData({serial->GetString(), serial->GetStringLength()}, false) : nullptr;
    if (!device)
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "No device found matching the serial number");
    if (!device->IsPairingSupported())
        return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidParams, "Pairing is not supported for this type of device");
    reply["result"] = device->InitiatePairing(pair);
}

}  // namespace qdrm::api
