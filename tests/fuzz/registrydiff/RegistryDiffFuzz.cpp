// Two versions of a registry fixture, separated by a line "%%": any bytes are diffed or
// refused with a message, and the steps of a diff are a JSON array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qdrmapi/usb/RegistryFixtureDiff.h"
#include "qdrmlib/json/JsonFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t separator = input.find("\n%%\n");
    const std::string_view before = input.substr(0, separator);
    const std::string_view after = separator == std::string_view::npos ? input : input.substr(separator + 4);
    std::string steps, error;
    if (qdrm::api::DiffRegistryFixtures(before, after, steps, error)) {
        rapidjson::Document document;
        if (!qdrm::json::ParseJSONText(document, steps) || !document.IsArray()) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
