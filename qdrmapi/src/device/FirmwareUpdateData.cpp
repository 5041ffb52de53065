/*
 * Loads the firmware files chosen for an update, one per entry of the caller's list. Each name is
 * read through the firmware file store, parsed, and kept in m_files under its type, while the
 * caller's list gets the resolved path and the result collects the types as bits. The first
 * failure throws and ends the loop, leaving the entries already handled in place.
 */
#include "qdrmapi/device/FirmwareUpdateData.h"

#include <filesystem>

#include "firmware_updater/FirmwareClass.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmlib/Exception.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

std::uint32_t FirmwareUpdateData::ReadFirmwareFile(Files& files) {
    std::uint32_t types = 0;
    for (auto& [type, name] : files) {
        std::filesystem::path path;
        ReadSingleType(path, name, type);
        name = path.string();
        // Types are combined as bit flags, so values 1 and 4 would return 5; an empty list returns
        // 0.
        types |= static_cast<std::uint32_t>(type);
    }
    return types;
}

void FirmwareUpdateData::ReadSingleType(std::filesystem::path& path, const std::string& name, FirmwareType type) {
    auto file = std::make_shared<firmware_updater::FirmwareClass>();
    try {
        std::string text;
        // Thrown inside the try block so that store errors and parse errors leave through the same
        // handler with the same prefix.
        if (const boost::system::error_code ec = FirmwareFileStore::ReadStoredFile(text, path, name))
            throw qdrm::exception("%s", ec == boost::system::errc::invalid_argument ? "Invalid file name"
                                                                                   : ec.message().c_str());
        file->ReadFirmwareText(text, path.string());
    } catch (const std::exception& e) {
        // The name is the client's text: quoted escaped and cut, here and in the error
        // that the update's failure logs again.
        const std::string shown = PrintableText(lib::LogQuote(name));
        QDRM_LOG_INFO("Error reading firmware from %s : %s", shown.c_str(), e.what());
        throw qdrm::exception("Error reading firmware from %s : %s", shown.c_str(), e.what());
    }
    // Reached only after a successful parse, so a failed read leaves the previous entry for this
    // type untouched.
    m_files[type] = std::move(file);
}

}  // namespace qdrm::api
