// The organisations whose tokens are accepted: entries of the organisation file, each
// naming the OpenID configuration of its identity provider.
#include "KeySetCache.h"
#include "OrganisationDocuments.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/server/HttpException.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"

namespace qdrm::http {

namespace {

using cloud::OrganizationConfig;

constexpr const char* kSection = "lib.jwt";

// Leaves the reason in the debug log as well as in the exception. Callers rely on it not
// returning: the code after a failed check reads the member that was missing.
[[noreturn]] void Fail(std::string text) {
    QDRM_LOG_DEBUG(kSection, "%s", text.c_str());
    throw jwt_exception(std::move(text));
}

// Copies the text into the document's allocator, so the member name does not depend on the
// caller's string staying alive.
rapidjson::Value Key(std::string_view id, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(id.data(), static_cast<rapidjson::SizeType>(id.size()), allocator);
}

// Throws when the file cannot be written. Callers clear the key cache and notify listeners only
// afterwards, so nobody hears of a change that was not stored.
void Save(const rapidjson::Document& file) {
    boost::system::error_code ec;
    if (!OrganizationConfig::SaveOrganisationFile(file, ec))
        throw jwt_exception("Could not save " + OrganizationConfig::GetOrganisationStorageFilename().string() + " : " +
                            ec.message());
}

}  // namespace

// Tells only whether the organisation file loads; its entries are not looked at.
bool JsonConnectionCertificate::HaveJWKSConfig() {
    rapidjson::Document file;
    boost::system::error_code ec;
    return OrganizationConfig::LoadOrganisationFile(file, ec);
}

// Takes an OpenID configuration already parsed and fetches the key set it points to. Only the
// outer shape is checked, so an empty "keys" array passes; the single keys are judged by FindKey
// when a token arrives.
void JsonConnectionCertificate::ValidateJWKConfigurationObject(const rapidjson::Value& document) {
    if (!document.IsObject() || !document.HasMember("jwks_uri") || !document["jwks_uri"].IsString())
        Fail("Expected a jwks_uri field");
    rapidjson::Document keys;
    detail::FetchDocument(keys, document["jwks_uri"].GetString(),
                          {"Invalid JWKS URI (%d)", "Invalid JWKS URI (empty response)", "Invalid JWKS URI (invalid json)"});
    if (!keys.IsObject()) throw std::runtime_error("The key set is no JSON object");
    if (!keys.HasMember("keys")) Fail("Invalid JWKS URI (missing keys)");
    if (!keys["keys"].IsArray()) Fail("Invalid JWKS URI (keys is not array)");
}

void JsonConnectionCertificate::ValidateJWKConfigurationString(std::string_view uri) {
    rapidjson::Document openId;
    detail::FetchDocument(openId, uri,
                          {"Invalid open-id URI (%d)", "Invalid open-id URI (empty response)", "Invalid open-id URI (invalid json)"});
    ValidateJWKConfigurationObject(openId);
}

// A text is the address of the OpenID document; an object carries that same address in its
// "jwks_uri". Either way two fetches follow, first the OpenID document and then the key set named
// by that document's own "jwks_uri". The key cache takes the same two steps later, so a source
// that passes here has the form it needs.
void JsonConnectionCertificate::ValidateJWKConfiguration(const rapidjson::Value& source) {
    if (source.IsString()) return ValidateJWKConfigurationString({source.GetString(), source.GetStringLength()});
    if (!source.IsObject()) Fail("Expected either a JSON object with jwks_uri field, or a URI to point to the same");
    if (!source.HasMember("jwks_uri") || !source["jwks_uri"].IsString()) Fail("Expected a jwks_uri field");
    rapidjson::Document openId;
    detail::FetchDocument(openId, source["jwks_uri"].GetString(),
                          {"Invalid JWKS URI (%d)", "Invalid JWKS URI (empty response)", "Invalid JWKS URI (invalid json)"});
    ValidateJWKConfigurationObject(openId);
}

// Adds an organisation or replaces the one with the same id. Validation comes first because it
// goes over the network: the file lock is not held meanwhile, and a source that fails leaves the
// file untouched.
void JsonConnectionCertificate::AddJWKOrganisation(std::string_view id, const rapidjson::Value& source) {
    ValidateJWKConfiguration(source);
    std::string organisation(id);
    // An "id" inside the object wins over the argument: with the argument "a" and an object whose
    // "id" is "b", the entry is stored under "b", and listeners are told "b" too.
    if (source.IsObject() && source.HasMember("id")) {
        if (!source["id"].IsString()) throw std::runtime_error("\"id\" is not a text");
        organisation = source["id"].GetString();
    }
    if (organisation.empty()) throw jwt_exception("No organisation id specified");
    {
        // Load, change and save as one step: no other change in this process slips between.
        const auto lock = OrganizationConfig::LockOrganisationFile();
        rapidjson::Document file;
        boost::system::error_code ec;
        if (!OrganizationConfig::LoadOrganisationFile(file, ec) || !file.IsObject()) file.SetObject();
        auto& allocator = file.GetAllocator();
        // AddMember does not look for an existing name. Without this the object would hold the id
        // twice, and FindMember would go on finding the old entry.
        file.EraseMember(organisation.c_str());
        rapidjson::Value entry;
        // A bare text is stored as an object with that text as "jwks_uri"; an object is stored
        // whole, with whatever other members it has.
        if (source.IsString()) {
            entry.SetObject();
            entry.AddMember("jwks_uri", rapidjson::Value(source, allocator), allocator);
        } else {
            entry.CopyFrom(source, allocator);
        }
        file.AddMember(Key(organisation, allocator), entry, allocator);
        Save(file);
    }
    // The file lock is released by now, so a listener that wants it does not wait for this call.
    // The cache is emptied before the listeners run, so a token they check is not measured against
    // the old keys.
    detail::KeySetCache::Clear();
    m_onAuthorizationChanged.Notify(organisation, true);
}

// An id that is not in the file is an exception, not a silent success, so listeners are told only
// of entries that were there.
void JsonConnectionCertificate::RemoveJWKOrganisation(std::string_view id) {
    const std::string key(id);
    {
        // Held from loading to saving, as in AddJWKOrganisation, so that neither overwrites the
        // other's change.
        const auto lock = OrganizationConfig::LockOrganisationFile();
        rapidjson::Document file;
        boost::system::error_code ec;
        if (!OrganizationConfig::LoadOrganisationFile(file, ec)) throw jwt_exception("No organisations to remove");
        if (!file.IsObject() || !file.HasMember(key.c_str())) {
            QDRM_LOG_DEBUG(kSection, "JWKS does not exist for %s", QuotedForLog(key).c_str());
            throw jwt_exception("id not present (" + QuotedForLog(key) + ")");
        }
        file.EraseMember(key.c_str());
        Save(file);
    }
    // Its tokens are good for nothing from now on, on connections already open too.
    detail::KeySetCache::Clear();
    m_onAuthorizationChanged.Notify(key, false);
}

// Gives the entry in its object form even where the file holds a bare text. The result is true
// whenever it returns; an unknown organisation or an unusable entry leaves as a 404 exception.
bool JsonConnectionCertificate::GetJWKOrganisation(rapidjson::Document& entry, std::string_view id) {
    rapidjson::Document file;
    boost::system::error_code ec;
    if (!OrganizationConfig::LoadOrganisationFile(file, ec)) throw http_exception(404, "No organisations defined");
    const std::string key(id);
    if (!file.IsObject()) throw http_exception(404, "Organization not defined");
    const auto found = file.FindMember(key.c_str());
    if (found == file.MemberEnd()) throw http_exception(404, "Organization not defined");
    if (found->value.IsString()) {
        entry.SetObject();
        // Copied with the allocator of `entry`, because the memory of `file` is gone once this
        // method returns.
        entry.AddMember("jwks_uri", rapidjson::Value(found->value, entry.GetAllocator()), entry.GetAllocator());
    } else if (found->value.IsObject()) {
        entry.CopyFrom(found->value, entry.GetAllocator());
    } else {
        throw http_exception(404, "Organization not defined");
    }
    return true;
}

}  // namespace qdrm::http
