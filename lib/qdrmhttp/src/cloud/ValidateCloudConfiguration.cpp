// The start-up check of the organisation file against the cloud: organisations whose
// secret the identity provider refuses, or that the cloud says it does not know, are
// removed (their entries kept in the file of removed organisations).
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "qdrmhttp/cloud/CloudConfiguration.h"
#include "qdrmhttp/cloud/CloudPathSegment.h"
#include "qdrmhttp/cloud/TokenExchange.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/EachAtOnce.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/StringHelpers.h"

namespace qdrm::http::cloud {

namespace bhttp = boost::beast::http;

namespace {

constexpr const char* kSection = "http.cloud";
// Organisations checked at once; the rest wait for the first that is done.
constexpr std::size_t kMostChecksAtOnce = 32;

bool HasString(const rapidjson::Value& object, const char* name) {
    const auto found = object.FindMember(name);
    return found != object.MemberEnd() && found->value.IsString();
}

// Why the cloud refuses the organisation, or nothing when it accepts it; only a refusal
// in the identity provider's or the cloud's own words counts, a failure to ask does not.
std::optional<std::string> RefusalOf(const std::string& id) {
    const AccessToken token = TokenExchange(id, CloudConfiguration::AUDIENCE_AUTHENTICATION).GetAccessToken("Organization.Read");
    if (!token.IsValid()) {
        QDRM_LOG_DEBUG(kSection, "Could not get access token for org %s : %d : %s", QuotedForLog(id).c_str(), token.m_code,
                       token.m_error.c_str());
        // The exchange has removed it already, and said so.
        if (token.m_secretRefused) return "the identity provider refused its secret";
        return std::nullopt;
    }
    const HttpResult answer =
        token.SendRequest(bhttp::verb::get, "/api/v1/organizations/" + EncodeCloudSegment(id), std::string());
    if (AccessToken::SaysOrganisationUnknown(answer)) {
        QDRM_LOG_DEBUG(kSection, "Defined organization does not exist : %s", QuotedForLog(answer.body).c_str());
        return "the cloud does not know it : " + AccessToken::Quoted(answer);
    }
    // Any other failure (a proxy's 404 page among them) keeps the organisation: its
    // requests try the cloud again.
    if (!answer.Succeeded())
        QDRM_LOG_WARN("Could not check organisation %s with the cloud, keeping it : %d : %s", QuotedForLog(id).c_str(), answer.status,
                      QuotedForLog(answer.body).c_str());
    return std::nullopt;
}

}  // namespace

void ValidateCloudConfiguration() {
    QDRM_LOG_DEBUG(kSection, "ValidateCloudConfiguration");
    rapidjson::Document document;
    boost::system::error_code ec;
    if (!OrganizationConfig::LoadOrganisationFile(document, ec) || !document.IsObject()) return;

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
    // Each organisation is asked on its own: one whose identity provider or cloud does
    // not answer holds up no other.
    std::vector<std::optional<std::string>> refusals(entries.size());
    lib::RunEachAtOnce(entries.size(), kMostChecksAtOnce, "CloudCheck", [&](std::size_t i) {
        refusals[i] = entries[i].hasSecret ? RefusalOf(entries[i].id) : std::optional<std::string>("it has no secret");
    });
    std::map<std::string, std::string> invalid;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (refusals[i]) invalid.emplace(entries[i].id, *refusals[i]);
    if (invalid.empty()) return;
    std::set<std::string> ids;
    for (const auto& [id, refusal] : invalid) ids.insert(id);
    QDRM_LOG_DEBUG(kSection, "Saving organization file after removing invalid organisation(s) (%s)",
                   Join(ids, ", ").c_str());
    // Read again for the removal, which keeps the changes made meanwhile; the user loses
    // an organisation from the file, so each removal is said aloud.
    OrganizationConfig::RemoveOrganisations(invalid);
}

}  // namespace qdrm::http::cloud
