// Organisations the cloud or an identity provider refuses leave the organisation file,
// but what an administrator wrote there is never lost: each whole entry is kept first in
// the file of removed organisations beside it, from which it can be copied back.
#include <ctime>

#include "files/PrivateFile.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/BlankText.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::http::cloud {

namespace fs = std::filesystem;

namespace {

// The oldest records go past this many, so that a file of removals cannot grow forever.
constexpr rapidjson::SizeType kMostKept = 1000;

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%FT%TZ", &utc));
}

rapidjson::Value Text(std::string_view text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// The records kept so far: an array, empty when there is no file yet or an empty one.
// False (logged) when the file is there but cannot be read as one, so that nothing
// written there is replaced.
bool LoadRemoved(rapidjson::Document& removed, const fs::path& path) {
    removed.SetArray();
    std::string text;
    boost::system::error_code ec;
    if (!lib::ReadFile(text, path, ec)) {
        if (ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::no_message_available)
            return true;
        QDRM_LOG_ERROR("Could not read %s : %s", path.c_str(), ec.message().c_str());
        return false;
    }
    if (json::IsBlankText(text)) return true;
    if (!json::ParseJSONFileText(removed, text) || !removed.IsArray()) {
        QDRM_LOG_ERROR("Could not read %s : not a JSON array", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

fs::path OrganizationConfig::GetRemovedOrganisationsFilename() {
    fs::path path = GetOrganisationStorageFilename();
    path.replace_extension(".removed.json");
    return path;
}

std::vector<std::string> OrganizationConfig::RemoveOrganisations(const std::map<std::string, std::string>& reasons) {
    const auto lock = LockOrganisationFile();
    rapidjson::Document document;
    boost::system::error_code ec;
    if (!LoadOrganisationFile(document, ec)) {
        QDRM_LOG_ERROR("Could not load organisation file : %s", ec ? ec.message().c_str() : "not valid JSON");
        return {};
    }
    if (!document.IsObject()) return {};

    const fs::path keptPath = GetRemovedOrganisationsFilename();
    rapidjson::Document kept;
    std::vector<std::string> removed;
    for (const auto& [id, why] : reasons) {
        const auto found = document.FindMember(rapidjson::StringRef(id.data(), id.size()));
        if (found == document.MemberEnd() || found->value.IsNull()) continue;
        if (removed.empty() && !LoadRemoved(kept, keptPath)) {
            QDRM_LOG_ERROR("Keeping organisation %s in the organisation file: its entry could not be kept in %s",
                           QuotedForLog(id).c_str(), keptPath.c_str());
            return {};
        }
        // Taken after the load, which may give the document another allocator.
        auto& allocator = kept.GetAllocator();
        rapidjson::Value record(rapidjson::kObjectType);
        record.AddMember("organisation", Text(id, allocator), allocator);
        record.AddMember("removed", Text(UtcNow(), allocator), allocator);
        record.AddMember("why", Text(why, allocator), allocator);
        record.AddMember("entry", rapidjson::Value(found->value, allocator), allocator);
        kept.PushBack(record, allocator);
        removed.push_back(id);
    }
    if (removed.empty()) return {};
    while (kept.Size() > kMostKept) kept.Erase(kept.Begin());
    // Kept before it goes: a failure here leaves the organisation file as it was.
    if (!detail::WritePrivateFile(json::ToString(kept, true), keptPath, ec)) {
        QDRM_LOG_ERROR("Keeping organisation(s) in the organisation file: could not write %s : %s", keptPath.c_str(),
                       ec.message().c_str());
        return {};
    }
    for (const std::string& id : removed) {
        QDRM_LOG_ERROR("Removing organisation %s from the organisation file: %s; its entry is kept in %s", QuotedForLog(id).c_str(),
                       reasons.at(id).c_str(), keptPath.c_str());
        document.EraseMember(rapidjson::StringRef(id.data(), id.size()));
    }
    if (!SaveOrganisationFile(document, ec)) return {};
    return removed;
}

}  // namespace qdrm::http::cloud
