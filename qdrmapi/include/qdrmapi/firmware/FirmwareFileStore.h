#pragma once
// The firmware files clients upload, kept in the folder "firmware" of the settings
// folder, with a process-wide cache of the firmware codes and versions each file holds.
// Failures are thrown as qdrm::exception or FirmwareStoreError (a system error), or
// returned as error codes; callers turn them into their own error replies.
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "firmware_updater/FirmwareFileRead.h"

namespace qdrm::api {

// The store's system errors: their text is the prefix, ": " and the system's message,
// without the category and number that Boost adds.
class FirmwareStoreError : public boost::system::system_error {
public:
    FirmwareStoreError(const boost::system::error_code& code, const char* prefix)
        : system_error(code, prefix), m_text(std::string(prefix) + ": " + code.message()) {}
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// The path in the firmware folder for a client's file name: its last component, with
// ".enfir" appended unless it ends so. Throws qdrm::exception "Invalid file name" when
// that holds anything but A-Z, a-z, 0-9, '.', '_' and '-', or begins with a dot.
std::filesystem::path GetTargetFilename(const std::string& fileName);

class FirmwareFileStore {
public:
    // Code ("mc", "db" ...) to version text.
    using Versions = std::map<std::string, std::string>;
    // Stored file's full path to its versions.
    using Files = std::map<std::string, Versions>;

    // No stored file is larger than this: uploads that make a larger one are refused,
    // and a larger file put in the folder by hand is never read.
    static constexpr std::size_t kMaxFileSize = firmware_updater::kMaxFirmwareFileSize;

    static std::filesystem::path GetFirmwareFolder();

    // The one road from a client's file name to a stored file, for every route: the
    // name as GetTargetFilename reduces it, and only a regular file of the folder, opened
    // without following a link, within kMaxFileSize. `path` is the file the name stands
    // for, also when the result is an error. Errors: invalid argument for a name that
    // can name no stored file; no such file or directory for anything at the name that
    // is no regular file (nothing, a link, a folder, a device); file too large; or the
    // system's reason.
    static boost::system::error_code FindStoredFile(std::filesystem::path& path, const std::string& fileName);
    // The same, and the file's whole text.
    static boost::system::error_code ReadStoredFile(std::string& text, std::filesystem::path& path,
                                                    const std::string& fileName);

    // Every stored file with its versions (a file that failed to read has none).
    static Files GetFiles();
    // The stored file's whole text, for a client. The answer being built counts it
    // (http::BuildingAnswer) before it is read: without room, FirmwareStoreError with
    // "not enough memory".
    static void Get(std::string& text, const std::string& fileName);
    // The stored file's text for a client compressed (zlib, level 1) and in Base64, made
    // piece by piece: neither the file nor its compressed form is ever held whole, and
    // the one text is made at its length in memory that `place(length)` gives, counted by
    // the answer being built, or null when the answer has no room for it. Errors as
    // ReadStoredFile's; no data for an empty file; not enough memory when `place` gave
    // none; input/output error when the file changed while it was read.
    static boost::system::error_code Encode(std::string_view& text, const std::string& fileName,
                                            const std::function<char*(std::size_t)>& place);
    // Stores a new file from its text, or from Base64 of its zlib- or gzip-compressed
    // text. An existing file (or link) of that name is never touched.
    static void Add(const std::string& fileName, const std::string& upload);
    // Deletes a stored file; ENOENT when there is none.
    static void Remove(const std::string& fileName);
    // True and the name (no folder) of the first stored file, in path order, that holds
    // `code`; false, leaving the name alone, when none does.
    static bool FindFirmwareFileForType(std::string& fileName, const std::string& code);
    // Every code of one stored file with its version.
    static void ReadFirmwareVersion(Versions& versions, const std::filesystem::path& path);
    // Fills the cache from the folder when it has not been filled since the folder was
    // last seen empty (or ever, or the settings folder changed).
    static void Update();
};

}  // namespace qdrm::api
