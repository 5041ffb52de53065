/*
 * Gives a name a GUID that stays the same from run to run. The constructor tries three sources in
 * turn: the text file saved under the name, an older encrypted file, and last a GUID derived from
 * the machine GUID and the name. What comes from the last two is saved as text for the next start.
 * Both files lie in Settings::m_settingsPath, so that has to be set before an object is built. The
 * device GUIDs are computed from their arguments alone.
 */
#include "qdrmlib/GUIDManager.h"

#include <boost/system/system_error.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cstring>

#include "qdrmlib/Log.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/StringCipher.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

namespace {

namespace fs = std::filesystem;

// Gives -1 for NextCharacter's closing NUL too, which is how ParseGUID notices a text that ends
// early.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The next character that is not white space, or NUL at the end.
char NextCharacter(std::string_view text, std::size_t& at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at < text.size() ? text[at++] : '\0';
}

}  // namespace

GUIDManager::GUIDManager(std::string_view name) : m_name(name) {
    if (LoadGUID()) return;
    if (!LoadOldGUID()) GenerateGUID();
    SaveGUID();
}

std::string GUIDManager::GetGUIDString() const { return boost::uuids::to_string(m_guid); }

std::string GUIDManager::GenerateGUIDForDevice(std::uint64_t id) {
    FixedString<40> text;
    // The top 16 bits of the id fill the fourth group and the low 48 bits the last:
    // 0x0001000000000002 gives 7164726d-0000-0000-0001-000000000002.
    text.sprintf("%08x-%04x-%04x-%04x-%012llx", 0x7164726du, 0u, 0u, static_cast<unsigned>(id >> 48),
                 static_cast<unsigned long long>(id & 0xFFFFFFFFFFFFull));
    return text.str();
}

std::string GUIDManager::GenerateGUIDForDevice(std::uint16_t number, std::string_view text) {
    std::string name = std::to_string(number);
    name.append(text);
    return boost::uuids::to_string(NameBasedGUID(name));
}

boost::uuids::uuid GUIDManager::NameBasedGUID(std::string_view name) {
    const boost::uuids::name_generator_sha1 generator(boost::uuids::nil_uuid());
    return generator(name.data(), name.size());
}

// White space may stand between any two characters, but the dashes are required, in the 8-4-4-4-12
// grouping. Reading stops at the 32nd digit, so what follows it is not looked at. `guid` is
// written only on success.
bool GUIDManager::ParseGUID(std::string_view text, boost::uuids::uuid& guid) {
    boost::uuids::uuid parsed{};
    std::size_t at = 0;
    for (std::size_t byte = 0; byte < parsed.size(); ++byte) {
        const int high = HexValue(NextCharacter(text, at));
        const int low = HexValue(NextCharacter(text, at));
        if (high < 0 || low < 0) return false;
        parsed.data[byte] = static_cast<std::uint8_t>(high * 16 + low);
        if ((byte == 3 || byte == 5 || byte == 7 || byte == 9) && NextCharacter(text, at) != '-') return false;
    }
    guid = parsed;
    return true;
}

fs::path GUIDManager::GetGUIDSaveFilename() const { return Settings::m_settingsPath / (m_name + ".guid"); }

// Named after the executable, not m_name: a program at /opt/tool.bin looks for tool-GUID.dat.
fs::path GUIDManager::GetOldGUIDSaveFilename() {
    fs::path executable;
    boost::system::error_code ec;
    if (!GetExecutableFilename(executable, ec)) throw boost::system::system_error(ec, "executable path");
    return Settings::m_settingsPath / (executable.stem().string() + "-GUID.dat");
}

bool GUIDManager::LoadGUID() {
    const fs::path filename = GetGUIDSaveFilename();
    std::string text;
    boost::system::error_code ec;
    if (!ReadFile(text, filename, ec)) return false;
    // The all-zero GUID would be every broken installation's identity.
    if (ParseGUID(text, m_guid) && !m_guid.is_nil()) return true;
    m_guid = boost::uuids::nil_uuid();
    QDRM_LOG_WARN("The GUID file %s holds no GUID; it is replaced by a new one", filename.c_str());
    return false;
}

bool GUIDManager::LoadOldGUID() {
    const fs::path filename = GetOldGUIDSaveFilename();
    std::string data;
    boost::system::error_code ec;
    if (!ReadFile(data, filename, ec)) return false;
    std::string plain;
    // The GUID is the first 16 decrypted bytes in binary form; a shorter text is refused before
    // memcpy could read past it, and extra bytes are ignored.
    if (!DecryptString(plain, data, GetMachineGUID()) || plain.size() < m_guid.size()) return false;
    boost::uuids::uuid guid{};
    std::memcpy(guid.data, plain.data(), guid.size());
    if (guid.is_nil()) return false;
    m_guid = guid;
    std::error_code ignored;
    fs::remove(filename, ignored);
    return true;
}

// Nothing random goes in: the same machine GUID and name give the same result.
void GUIDManager::GenerateGUID() { m_guid = NameBasedGUID(GetMachineGUID() + m_name); }

void GUIDManager::SaveGUID() {
    // Not checked: a folder that cannot be written makes the same GUID again next time.
    boost::system::error_code ec;
    WriteFile(GetGUIDString(), GetGUIDSaveFilename(), ec);
}

}  // namespace qdrm::lib
