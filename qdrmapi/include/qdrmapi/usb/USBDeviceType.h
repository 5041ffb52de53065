#pragma once
// Kinds of USB device that other parts of the service treat specially.
#include <cstdint>

namespace qdrm::api {

enum class USBDeviceType : std::int32_t {
    Unknown = 0,
    Android = 1,  // has an "ADB Interface"
    Apple = 2,    // has an "Apple USB Multiplexor" interface
    MassStorage = 3,
};

// "Android", "Apple", "MassStorage", and "Unknown" for any other value.
const char* GetUSBDeviceTypeString(USBDeviceType type);

}  // namespace qdrm::api
