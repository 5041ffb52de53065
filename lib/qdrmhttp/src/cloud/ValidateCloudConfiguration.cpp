// The start-up check of the organisation file against the cloud: organisations whose
// secret the identity provider refuses, or that the cloud says it does not know, are
// removed.
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/cloud/CloudPathSegment.h"
#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/StringHelpers.h"

namespace qdrm::http::cloud {

namespace bhttp = boost::beast::http;

namespace {

constexpr const char* kSection = "http.cloud";

bool HasString(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found != object.MemberEnd() && found->value.IsString();
}

// Why the cloud refuses the organisation, or nothing when it accepts it; only a refusal
// in the identity provider's or the cloud's own words counts, a failure to ask does not.
std::optional<std::string> RefusalOf(const std::string& id) {
    const AccessToken token = TokenExchange(id, CloudConfiguration::AUDIENCE_AUTHENTICATION).GetAccessToken("Organization.Read");
    if (!token.IsValid()) {
        QDRM_LOG_DEBUG(kSection, "Could not get access token for org %s : %d : %s", id.c_str(), token.m_code,
                       token.m_error.c_str());
        // The exchange has removed it already, and said so.
        if (token.m_secretRefused) return "the identity provider refused its secret";
        return std::nullopt;
    }
    const HttpResult answer =
        token.SendRequest(bhttp::verb::get, "/api/v1/organizations/" + EncodeCloudSegment(id), std::string());
    if (AccessToken::SaysOrganisationUnknown(answer)) {
        QDRM_LOG_DEBUG(kSection, "Defined organization does not exist : %s", lib::LogQuote(answer.body).c_str());
        return "the cloud does not know it : " + AccessToken::Quoted(answer);
    }
    // Any other failure (a proxy's 404 page among them) keeps the organisation: its
    // requests try the cloud again.
    if (!answer.Succeeded())
        QDRM_LOG_WARN("Could not check organisation %s with the cloud, keeping it : %d : %s", id.c_str(),
                      answer.status, lib::LogQuote(answer.body).c_str());
    return std::nullopt;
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
    std::map<std::string, std::string> invalid;
    for (const Entry& entry : entries)
        if (const auto refusal = entry.hasSecret ? RefusalOf(entry.id) : std::optional<std::string>("it has no secret"))
            invalid.emplace(entry.id, *refusal);
    if (invalid.empty()) return;
    std::set<std::string> ids;
    for (const auto& [id, refusal] : invalid) ids.insert(id);

    const auto lock = OrganizationConfig::LockOrganisationFile();
    QDRM_LOG_DEBUG(kSection, "Saving organization file after removing invalid organisation(s) (%s)",
                   Join(ids, ", ").c_str());
    if (!OrganizationConfig::LoadOrganisationFile(document, ec) || !document.IsObject()) return;
    bool erased = false;
    for (const auto& [id, refusal] : invalid) {
        const auto found = document.FindMember(rapidjson::StringRef(id.data(), id.size()));
        if (found == document.MemberEnd()) continue;
        // The user loses an organisation from the file: each removal is said aloud.
        TokenExchange::LogRemoval(id, refusal);
        document.EraseMember(found);
        erased = true;
    }
    if (erased && !OrganizationConfig::SaveOrganisationFile(document, ec))
        QDRM_LOG_ERROR("Could not save organisation file : %s", ec.message().c_str());
}

}  // namespace qdrm::http::cloud
