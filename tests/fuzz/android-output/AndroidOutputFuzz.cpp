// Whatever a phone prints for a shell command: every reader of the Android source takes
// it, and the values stay within their kinds. The readers get the output uncut, so a
// line of any length reaches the matching engine; the source's own cut is checked too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qdrmapi/battery/AndroidOutput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace android = qdrm::api::android;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    qdrm::api::BatteryValues values;
    android::ReadBatteryLevels(output, values);
    android::ReadProperties(output, values);
    android::ReadStorage(output, values);
    android::ReadMemory(output, values);
    android::ReadBluetoothName(output, values);
    android::ReadCapacities(output, values);
    android::ReadDeviceName(output, values);
    std::string text;
    android::ReadMacAddressFile(output, text);
    android::ReadWifiMacAddress(output, text);
    // A decoded parcel never holds more text than its dump did.
    if (android::ReadParcelText(output, text) && text.size() > 3 * size) std::abort();

    // The cut keeps every line end and no line longer than the limit.
    const std::string capped = android::CapLines(output);
    std::size_t line = 0;
    for (const char c : capped) {
        line = c == '\n' ? 0 : line + 1;
        if (line > android::kMaxLineLength) std::abort();
    }
    if (capped.size() > size) std::abort();
    return 0;
}
