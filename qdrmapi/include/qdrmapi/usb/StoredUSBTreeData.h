#pragma once
// The highest endpoint memory use and number of open endpoints ever measured under
// each USB host controller, kept across restarts in "usbtree-saved-data.dat" in the
// settings folder and updated after every scan of the USB tree.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>

#include "qdrmapi/usb/HostControllerType.h"

namespace qdrm::api {

// One root node (host controller) of a finished scan, as the update reads it.
struct USBRootFigures {
    std::string m_hostControllerHardwareID;  // the controller's key in the file
    HostControllerType m_hostControllerType = HostControllerType::Unknown;
    std::uint32_t m_memoryUsage = 0;    // endpoint memory in use under the root
    std::uint32_t m_openEndpoints = 0;  // open endpoints under the root and below
    // Set by the update: the highest figures ever measured, this scan's included.
    // Controllers of no known type and Thunderbolt controllers are not counted.
    std::uint32_t m_peakEndpointMemory = 0;
    std::uint32_t m_peakOpenEndpoints = 0;
};

// The settings folder with "usbtree-saved-data.dat" appended.
std::filesystem::path GetUSBTreeSavedDataFilename();

// Reads the file (a missing one is an empty table; a damaged one keeps the entries
// that were whole before the damage), raises each counted root's peaks to its new
// figures, sets the roots' peak fields, and rewrites the whole file. Controllers
// absent from the scan keep their entries. Updates run one at a time. True when the
// file was written.
bool UpdateStoredUSBTreeData(const std::filesystem::path& file, std::span<USBRootFigures> roots,
                             boost::system::error_code& ec);

}  // namespace qdrm::api
