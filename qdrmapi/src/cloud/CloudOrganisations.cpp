/*
 * Turns the organisation file into the list of entries that the cloud passes work through, and
 * spreads work over a fixed number of lanes. ListOrganisations sorts members by their JSON type
 * and by "id" and "secret", then hands the names it could not place to an
 * UnknownOrganisationEntries, which has to live from one reading to the next to tell a new fault
 * from a lasting or ended one. Each listed entry points into the document it was read from, so
 * that document must outlive the list and stay unchanged.
 */
#include "CloudOrganisations.h"

#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/server/Redaction.h"
#include "CloudRequests.h"
#include "qdrmlib/EachAtOnce.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Log.h"

namespace qdrm::api::cloudsync {

rapidjson::Document LoadOrganisations() {
    rapidjson::Document file;
    boost::system::error_code ec;
    // A file that loads but has, say, an array at its root is replaced too, so callers can look up
    // members at once.
    if (!http::cloud::OrganizationConfig::LoadOrganisationFile(file, ec) || !file.IsObject()) file.SetObject();
    return file;
}

json::ConstValueReference EnrolledEntry(const rapidjson::Document& file, const std::string& organisation) {
    const json::ConstValueReference entry = json::ConstValueReference(file)[organisation];
    if (entry->IsNull()) QDRM_LOG_DEBUG(kCloudSection, "Enrolled to org %s, but org not found", http::QuotedForLog(organisation).c_str());
    return entry;
}

void UnknownOrganisationEntries::Found(const std::set<std::string>& keys) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        // With faults held for a and b, and keys b and c, a is cleared and erased here, and the
        // loop below repeats b and creates c.
        if (keys.count(it->first)) {
            ++it;
            continue;
        }
        it->second->Cleared();
        it = m_faults.erase(it);
    }
    for (const std::string& key : keys) {
        auto& fault = m_faults[key];
        if (!fault)
            fault = std::make_unique<lib::RepeatedFault>(
                "[" + http::QuotedForLog(key) + "] Organisation entry is neither an object nor an address",
                lib::RepeatedFault::kPeriod, std::chrono::steady_clock::now, lib::logger::level::Warn);
        fault->Occurred("skipping");
    }
}

std::vector<OrganisationEntry> ListOrganisations(const rapidjson::Document& file, UnknownOrganisationEntries& unknown) {
    std::vector<OrganisationEntry> entries;
    std::set<std::string> unknownKeys;
    if (!file.IsObject()) {
        // The empty set is still reported, because that is what ends the faults of earlier
        // readings.
        unknown.Found(unknownKeys);
        return entries;
    }
    for (const auto& member : file.GetObject()) {
        if (!member.name.IsString()) continue;
        OrganisationEntry entry;
        entry.key.assign(member.name.GetString(), member.name.GetStringLength());
        entry.value = &member.value;
        if (member.value.IsString()) {
            // Only the address of the identity provider: sign-in works, the cloud has no secret.
            entries.push_back(std::move(entry));
            continue;
        }
        if (!member.value.IsObject()) {
            unknownKeys.insert(std::move(entry.key));
            continue;
        }
        const json::ConstValueReference value(member.value);
        const bool hasId = IsText(value["id"]);
        if (hasId) entry.id = TextOf(value["id"]);
        if (!hasId || !IsText(value["secret"]))
            entry.state = OrganisationEntry::State::NoSecret;
        else if (!IsUsableOrganisationId(entry.id))
            entry.state = OrganisationEntry::State::InvalidId;
        else
            entry.state = OrganisationEntry::State::Configured;
        entries.push_back(std::move(entry));
    }
    unknown.Found(unknownKeys);
    return entries;
}

void ForEachOrganisationAtOnce(std::size_t count, const std::function<void(std::size_t)>& work) {
    lib::RunEachAtOnce(count, kOrganisationLanes, "CloudOrg", work);
}

std::string InstallationGUID() {
    const auto* guids = lib::GUIDManager::Instance();
    return guids ? guids->GetGUIDString() : std::string();
}

const char* UnusableReason(OrganisationEntry::State state) {
    // Configured would also give "No secret", so the caller must check the state first.
    return state == OrganisationEntry::State::InvalidId ? "Invalid organization id" : "No secret";
}

}  // namespace qdrm::api::cloudsync
