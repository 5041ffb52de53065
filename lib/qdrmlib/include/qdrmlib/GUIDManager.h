#pragma once
// The installation's stable identity: a GUID kept in "<name>.guid" in the settings
// folder, made from the machine's id and the name when there is none; and the GUID
// texts of USB devices.
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qdrmlib/Singleton.h"

namespace qdrm::lib {

class GUIDManager : public Singleton<GUIDManager> {
public:
    // Reads the GUID file; without a usable one, carries the GUID over from the legacy
    // file or makes it, and writes the file. Throws boost::system::system_error when the
    // executable's path is unknown.
    explicit GUIDManager(std::string_view name);

    // The 36-character lower-case text, grouped 8-4-4-4-12.
    std::string GetGUIDString() const;
    const boost::uuids::uuid& GetGUID() const { return m_guid; }

    // "7164726d-0000-0000-<top 16 bits>-<low 48 bits>" of the id.
    static std::string GenerateGUIDForDevice(std::uint64_t id);
    // The name-based GUID of the number in decimal followed by the text.
    static std::string GenerateGUIDForDevice(std::uint16_t number, std::string_view text);

    // The version-5 (SHA-1) name-based GUID of `name` in the nil namespace.
    static boost::uuids::uuid NameBasedGUID(std::string_view name);
    // Parses the standard text form: 32 hexadecimal digits of either case, "-" after the
    // 4th, 6th, 8th and 10th byte, white space before any character skipped and anything
    // after the last digit ignored. False (and `guid` untouched) for anything else.
    static bool ParseGUID(std::string_view text, boost::uuids::uuid& guid);

    std::filesystem::path GetGUIDSaveFilename() const;
    static std::filesystem::path GetOldGUIDSaveFilename();

private:
    // True when the GUID file held a GUID other than the all-zero one.
    bool LoadGUID();
    // True when the legacy file gave a GUID other than the all-zero one; it is deleted then.
    bool LoadOldGUID();
    void GenerateGUID();
    void SaveGUID();

    std::string m_name;
    boost::uuids::uuid m_guid{};
};

}  // namespace qdrm::lib
