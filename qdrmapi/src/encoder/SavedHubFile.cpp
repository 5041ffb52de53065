/*
 * Keeps one file of encoded data per hub in the cache folder under the settings path, so that a
 * hub's data can be written out and later loaded into a hub handle again. Storing and restoring
 * get their path from the same function, which refuses serial numbers unfit for a file name and
 * creates the folder. The encoder's buffer carries the bytes in both directions.
 */
#include "qdrmapi/encoder/SavedHubFile.h"

#include <string>
#include <system_error>

#include "qdrmapi/data/DeviceData.h"
#include "qdrmapi/data/IDataAccessorInstance.h"
#include "qdrmapi/encoder/EncodedUnitDataProtobuf.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/SafeFileName.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::api {

// Serial number 123 gives cache/hub-123.dat; an empty path means failure, with the reason in ec.
std::filesystem::path GetSavedHubFilename(std::string_view serialNumber, boost::system::error_code& ec) {
    ec.clear();
    if (!lib::IsSafeFileName(serialNumber)) {
        QDRM_LOG_WARN("No saved hub file for serial number \"%s\": not usable in a file name",
                      PrintableText(lib::LogQuote(serialNumber)).c_str());
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return {};
    }
    std::filesystem::path folder = lib::Settings::m_settingsPath / "cache";
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created) {
        // The standard and Boost error types are distinct, so only the number is carried over and
        // read as an errno value.
        ec.assign(created.value(), boost::system::generic_category());
        return {};
    }
    std::string name = "hub-";
    name.append(serialNumber);
    name.append(".dat");
    return folder / name;
}

bool StoreSavedHub(const DeviceHandle& hub, boost::system::error_code& ec) {
    std::string serialNumber;
    bool firmwareAbsent = false;
    {
        // Both values are copied out so that the accessor ends with this block, before the encoder
        // starts on the same hub.
        IDataAccessorInstance<const data::id> identity(hub->GetDeviceData().m_id);
        serialNumber = identity->m_serialNumber;
        firmwareAbsent = identity->m_firmwareRevision == "Absent";
    }
    const std::filesystem::path path = GetSavedHubFilename(serialNumber, ec);
    if (path.empty()) return false;
    // A hub without firmware knows too little to replace what a complete one saved;
    // when the file's status cannot be told, it is written.
    std::error_code status;
    // Here false comes with a clear ec: keeping the existing file is no error.
    if (firmwareAbsent && std::filesystem::exists(path, status)) return false;

    EncodedUnitDataProtobuf encoder(hub);
    encoder.Save(SaveType::Full);
    return lib::WriteFile(encoder.GetBuffer().view(), path, ec);
}

bool RestoreSavedHub(const DeviceHandle& hub, std::string_view serialNumber, boost::system::error_code& ec) {
    EncodedUnitDataProtobuf encoder(hub);
    std::string bytes;
    const std::filesystem::path path = GetSavedHubFilename(serialNumber, ec);
    // Without a path the bytes stay empty and the encoder still runs, so the result is Restore's
    // alone and ec holds the reason.
    if (!path.empty()) lib::ReadFile(bytes, path, ec);
    encoder.GetBuffer().Assign(bytes);
    return encoder.Restore();
}

}  // namespace qdrm::api
