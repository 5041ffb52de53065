// A board's identity reply as the flasher reads it: any text gives a map with a firmware
// code, whose keys and values hold no separator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "firmware_updater/FlasherClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const qdrm::firmware_updater::IdMap map = qdrm::firmware_updater::DecodeIdResult(reply);
    const auto code = map.find("fc");
    if (code == map.end() || code->second.empty()) __builtin_trap();
    for (const auto& [key, value] : map)
        if (key.find_first_of(",:") != std::string::npos || value.find_first_of(",:") != std::string::npos)
            __builtin_trap();
    return 0;
}
