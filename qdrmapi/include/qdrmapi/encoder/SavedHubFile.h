#pragma once
// The saved hub file, "<settings folder>/cache/hub-<serial number>.dat": the full
// snapshot of a hub that hub discovery keeps, so that the last state of a hub whose
// serial port cannot be opened can still be shown.
#include <filesystem>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "qdrmapi/device/DeviceHandle.h"

namespace qdrm::api {

// The file of the hub with that serial number. The serial number comes from the
// hub, so it is used only when it is a safe file name (letters, digits, '.', '_'
// and '-', no leading dot); otherwise the result is empty with invalid_argument.
// The "cache" folder is created when missing; its errors also give an empty result.
std::filesystem::path GetSavedHubFilename(std::string_view serialNumber, boost::system::error_code& ec);

// Writes the hub's full snapshot, named by the serial number of its identity. A hub
// whose firmware revision is "Absent" never replaces an existing file. True when the
// file was written; false with the code clear when an existing file was kept.
bool StoreSavedHub(const DeviceHandle& hub, boost::system::error_code& ec);

// Reads the file of the serial number (the one the hub device holds for itself)
// and restores it into the hub. False when the file holds no well-formed snapshot,
// or one with a value out of range: the hub is then left as it was. A file that
// cannot be read restores as an empty snapshot does, changing nothing, and gives
// true; `ec` then says why nothing was read.
bool RestoreSavedHub(const DeviceHandle& hub, std::string_view serialNumber, boost::system::error_code& ec);

}  // namespace qdrm::api
