// The start-up check of the organisation file against the cloud: organisations whose
// secret the identity provider refuses, or that the cloud does not know, are removed.
#include <set>
#include <vector>

#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/StringHelpers.h"

namespace qdrm::http::cloud {

namespace bhttp = boost::beast::http;

namespace {

constexpr const char* kSection = "http.cloud";

bool HasString(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found != object.MemberEnd() && found->value.IsString();
}

// Whether the cloud accepts the organisation; only a refusal says no, a failure to ask does not.
bool IsValidOrganisation(const std::string& id) {
    const AccessToken token = TokenExchange(id, CloudConfiguration::AUDIENCE_AUTHENTICATION).GetAccessToken("Organization.Read");
    if (!token.IsValid()) {
        QDRM_LOG_DEBUG(kSection, "Could not get access token for org %s : %d : %s", id.c_str(), token.m_code,
                       token.m_error.c_str());
        return token.m_code != 401;
    }
    const HttpResult answer = token.SendRequest(bhttp::verb::get, "/api/v1/organizations/" + id, std::string());
    if (answer.status == 404) {
        QDRM_LOG_DEBUG(kSection, "Defined organization does not exist : %s", answer.body.c_str());
        return false;
    }
    return true;
}

}  // namespace

void ValidateCloudConfiguration() {
    QDRM_LOG_DEBUG(kSection, "ValidateCloudConfiguration");
    rapidjson::Document document;
    boost::system::error_code ec;
    if (!OrganizationConfig::LoadOrganisationFile(document, ec) || !document.IsObject()) return;

    // The requests take their time, so the file is read again for the removal, which
    // keeps the changes made meanwhile.
    struct Entry {
        std::string id;
        bool hasSecret;
    };
    std::vector<Entry> entries;
    for (const auto& entry : document.GetObject()) {
        if (!entry.value.IsObject() || !HasString(entry.value, "id")) continue;
        const rapidjson::Value& id = entry.value["id"];
        entries.push_back({std::string(id.GetString(), id.GetStringLength()), HasString(entry.value, "secret")});
    }
    std::set<std::string> invalid;
    for (const Entry& entry : entries)
        if (!entry.hasSecret || !IsValidOrganisation(entry.id)) invalid.insert(entry.id);
    if (invalid.empty()) return;

    const auto lock = OrganizationConfig::LockOrganisationFile();
    QDRM_LOG_DEBUG(kSection, "Saving organization file after removing invalid organisation(s) (%s)",
                   Join(invalid, ", ").c_str());
    if (!OrganizationConfig::LoadOrganisationFile(document, ec) || !document.IsObject()) return;
    for (const std::string& id : invalid) {
        const auto found = document.FindMember(rapidjson::StringRef(id.data(), id.size()));
        if (found != document.MemberEnd()) document.EraseMember(found);
    }
    if (!OrganizationConfig::SaveOrganisationFile(document, ec))
        QDRM_LOG_ERROR("Could not save organisation file : %s", ec.message().c_str());
}

}  // namespace qdrm::http::cloud
