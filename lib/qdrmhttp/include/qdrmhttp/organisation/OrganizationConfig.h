#pragma once
// The organisation file: the cloud organisations this installation works with, one
// member per organisation id in the settings folder's "organisation.json", each with
// the client secret for token exchange and the address of the key set that bearer
// tokens are checked against. The secrets are kept in the clear, so the file is
// readable by the service's user alone.
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http::cloud {

class OrganizationConfig {
public:
    // Reads the entry of `id`; every member stays empty unless the entry has both a text
    // "secret" and a text "jwks_uri". Failures are logged, never thrown.
    explicit OrganizationConfig(std::string_view id);

    // The file's path in the settings folder. The recorder's file starts as a copy of the
    // API service's when it has none of its own yet.
    static std::filesystem::path GetOrganisationStorageFilename();
    // True when the file was read and parsed; a missing file is an empty list to callers.
    static bool LoadOrganisationFile(rapidjson::Document& doc, boost::system::error_code& ec,
                                     rapidjson::ParseResult* parsed = nullptr);
    // Replaces the file atomically with the pretty-printed document, mode 0600.
    static bool SaveOrganisationFile(const rapidjson::Value& doc, boost::system::error_code& ec);
    // "<organisation file's stem>.removed.json" beside it: the whole entries of the
    // organisations removed for a refusal, each with when and why, mode 0600.
    static std::filesystem::path GetRemovedOrganisationsFilename();
    // Removes the organisations named (id -> why, the answer that caused it) from the
    // organisation file, each whole entry kept first in the file of removed ones, and each
    // removal logged as an error naming that file. Nothing is removed when the entries
    // cannot be kept. The ids removed.
    static std::vector<std::string> RemoveOrganisations(const std::map<std::string, std::string>& reasons);
    // Held by a caller across its load, change and save, so that concurrent changes in
    // this process do not overwrite each other. Load and save take it too.
    [[nodiscard]] static std::unique_lock<std::recursive_mutex> LockOrganisationFile();

    // Empty when there is no usable entry.
    std::string m_id;
    std::string m_secret;
    std::string m_jwksUri;

    // The recorder sets "organisation.recorder.json" before any organisation is used.
    static inline std::string m_organizationFilename = "organisation.json";
    static inline std::recursive_mutex m_organizationMutex;
};

}  // namespace qdrm::http::cloud
