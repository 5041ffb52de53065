// A value a client sets on a hub key: its shape text, mode word, gate word and colour are
// read without fault, and only the colour forms the hub takes come out as colours.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"
#include "qdrmlib/json/JsonFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rapidjson::Document value;
    if (!qdrm::json::ParseJSONFileText(value, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    const qdrm::json::ConstValueReference ref(value);
    if (qdrm::api::GotJsonArgs(ref).empty()) __builtin_trap();
    static_cast<void>(qdrm::api::GetGateControlFromAny(ref));
    if (value.IsString()) {
        const std::string_view text(value.GetString(), value.GetStringLength());
        const auto mode = qdrm::api::GetSensiblePortMode(text, static_cast<std::int32_t>(size % 3));
        if (mode && text.size() != 1 && text != "on" && text != "off" && text != "charge" && text != "detect" &&
            text != "bias" && text != "biased")
            __builtin_trap();
        const std::size_t length = text.size() - (!text.empty() && text[0] == '#' ? 1 : 0);
        if (qdrm::api::ParseRGBColour(ref) && length != 3 && length != 4 && length != 6 && length != 8)
            __builtin_trap();
    }
    return 0;
}
