/*
 * Finds, reads and writes the JSON file of organisations, and fills a configuration from one of
 * its entries. Loading and saving both take the same recursive mutex and ask for the path under
 * it, since that step may itself create the recorder's file. Loading also narrows the file's
 * access before it reads.
 */
#include "qdrmhttp/organisation/OrganizationConfig.h"

#include <exception>

#include "files/PrivateFile.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::http::cloud {

namespace fs = std::filesystem;

namespace {

constexpr const char* kApiServiceFilename = "organisation.json";
constexpr const char* kRecorderFilename = "organisation.recorder.json";
// An error of reading comes first, as the parser's code says something only once there was text to
// parse.
std::string LoadFailure(const rapidjson::ParseResult& parsed, const boost::system::error_code& ec) {
    if (ec) return ec.message();
    return json::GetRapidJsonParseErrorString(parsed.Code());
}

}  // namespace

fs::path OrganizationConfig::GetOrganisationStorageFilename() {
    const fs::path path = lib::Settings::m_settingsPath / m_organizationFilename;
    if (m_organizationFilename == kRecorderFilename) {
        // The recorder starts from the API service's organisations, in a private file of its own.
        std::error_code ec;
        const fs::path shared = lib::Settings::m_settingsPath / kApiServiceFilename;
        std::string text;
        boost::system::error_code readError;
        // Copied only while nothing stands at the path. symlink_status does not follow links, so
        // even a dangling link counts as present and is not replaced. A failed copy is not
        // reported here; the load that follows finds no file.
        if (!fs::exists(fs::symlink_status(path, ec)) && fs::is_regular_file(shared, ec) &&
            lib::ReadFile(text, shared, readError))
            detail::WritePrivateFile(text, path, readError);
    }
    return path;
}

// A caller that loads, changes and saves must hold this lock throughout, or a change made in
// between is lost. The mutex is recursive, so the load and save inside can lock it again on the
// same thread.
std::unique_lock<std::recursive_mutex> OrganizationConfig::LockOrganisationFile() {
    return std::unique_lock(m_organizationMutex);
}

bool OrganizationConfig::LoadOrganisationFile(rapidjson::Document& doc, boost::system::error_code& ec,
                                              rapidjson::ParseResult* parsed) {
    const auto lock = LockOrganisationFile();
    const fs::path path = GetOrganisationStorageFilename();
    // A file written by hand, as users are told to, has the usual 0644.
    detail::KeepPrivate(path);
    return json::LoadJSONFile(doc, path, ec, parsed);
}

bool OrganizationConfig::SaveOrganisationFile(const rapidjson::Value& doc, boost::system::error_code& ec) {
    const auto lock = LockOrganisationFile();
    const fs::path path = GetOrganisationStorageFilename();
    if (!detail::WritePrivateFile(json::ToString(doc, true), path, ec)) {
        QDRM_LOG_ERROR("Could not save organisation file : %s", ec.message().c_str());
        return false;
    }
    return true;
}

// Reports failure through the log alone and leaves the members unfilled; TokenExchange tests them
// for being empty and answers 404.
OrganizationConfig::OrganizationConfig(std::string_view id) {
    try {
        rapidjson::Document doc;
        boost::system::error_code ec;
        rapidjson::ParseResult parsed;
        if (!LoadOrganisationFile(doc, ec, &parsed)) {
            QDRM_LOG_ERROR("Could not load organisation file : %s", LoadFailure(parsed, ec).c_str());
            return;
        }
        const std::string key(id);
        // Refers to the bytes of key without copying them, so key has to outlive this name.
        const rapidjson::Value name(rapidjson::StringRef(key.data(), key.size()));
        if (!doc.IsObject() || !doc.HasMember(name)) {
            QDRM_LOG_ERROR("Could not find organisation in config : %s", QuotedForLog(key).c_str());
            return;
        }
        const rapidjson::Value& entry = doc[name];
        if (!entry.IsObject() || !entry.HasMember("secret") || !entry["secret"].IsString()) {
            QDRM_LOG_ERROR("Could not find secret in config : %s", QuotedForLog(key).c_str());
            return;
        }
        if (!entry.HasMember("jwks_uri") || !entry["jwks_uri"].IsString()) {
            QDRM_LOG_ERROR("Could not find jwks_uri in config : %s", QuotedForLog(key).c_str());
            return;
        }
        const rapidjson::Value& secret = entry["secret"];
        const rapidjson::Value& jwksUri = entry["jwks_uri"];
        // Assigned only after both entries are checked, so a refused entry never leaves an id
        // without its secret. The texts are copied because the document ends with this block.
        m_id = key;
        m_secret.assign(secret.GetString(), secret.GetStringLength());
        m_jwksUri.assign(jwksUri.GetString(), jwksUri.GetStringLength());
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Could not load organisation file : %s", e.what());
        // An exception may come between the assignments, so all three are emptied together.
        m_id.clear();
        m_secret.clear();
        m_jwksUri.clear();
    }
}

}  // namespace qdrm::http::cloud
