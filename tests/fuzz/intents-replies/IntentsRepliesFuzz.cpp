// A reply body of the API service as the actions decode it: every record either decodes
// or says why, decoded hubs and devices make entities with their texts, and a decoded
// details record written back decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qdrmintents/entities/USBDeviceEntity.h"
#include "qdrmintents/records/RecordCoding.h"

using namespace qdrm::intents;

namespace {

template <typename Record>
bool Decodes(std::string_view body, Record& record) {
    const DecodeResult result = Decode(body, record);
    if (!result && result.error->Text().empty()) __builtin_trap();
    for (const DecodeError& skipped : result.skipped)
        if (skipped.path.empty()) __builtin_trap();  // only entries are left out
    return static_cast<bool>(result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    JsonRpcResponse_DiscoverAll_Container hubs;
    if (Decodes(body, hubs)) {
        for (const auto& [serial, hub] : hubs.result) {
            const USBHubEntity entity(hub);
            entity.displayRepresentation();
            for (const auto& [port, device] : hub.Devices) USBDeviceEntity(device, 1, entity).displayRepresentation();
        }
    }
    JsonRpcResponse_Find_Container found;
    if (Decodes(body, found) && found.result.count("NoSerial") != 0) __builtin_trap();

    JSON_Version_Container details;
    if (Decodes(body, details)) {
        const std::string written = Write(details);
        JSON_Version_Container again;
        if (!Decodes(written, again) || Write(again) != written) __builtin_trap();
    }
    JsonRpcError error;
    Decodes(body, error);
    JsonRpcResponse_Bool flag;
    Decodes(body, flag);
    JsonRpcResponse_cli_error lines;
    if (Decodes(body, lines) && Write(lines).empty()) __builtin_trap();
    return 0;
}
