/*
 * Queues changes to the stored ids and hashes of an organisation's items and plays them into a
 * JSON document that is kept in one file per organisation and kind. The document is an object with
 * a member per serial number, which holds an "id" and, where one is known, a "hash". The queueing
 * methods touch no document: ApplyTo works through the changes in the order they came and tells
 * whether there is anything to save. Loading leaves an empty object behind when it fails, so
 * changes can be applied either way.
 */
#include "qdrmapi/cloud/StoredCloudHashes.h"

#include <cerrno>

#include "qdrmhttp/server/Redaction.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

namespace fs = std::filesystem;

// Takes 1 to 64 ASCII letters, digits, "-" and "_". Dots and slashes are out because the id
// becomes part of a file name: "org_1" passes, while "../org" fails at its first character and so
// cannot lead out of the folder.
bool IsUsableOrganisationId(std::string_view organisation) {
    if (organisation.empty() || organisation.size() > 64) return false;
    for (const char c : organisation) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    }
    return true;
}

void StoredHashChanges::Set(const std::string& serialNumber, const std::string& id, std::uint64_t hash) {
    std::lock_guard lock(m_mutex);
    m_changes.push_back({serialNumber, Change::Kind::Set, id, hash});
}

void StoredHashChanges::Remove(const std::string& serialNumber) {
    std::lock_guard lock(m_mutex);
    m_changes.push_back({serialNumber, Change::Kind::Remove, {}, 0});
}

// Keeps the entry and its id, and drops only the hash.
void StoredHashChanges::ForgetHash(const std::string& serialNumber) {
    std::lock_guard lock(m_mutex);
    m_changes.push_back({serialNumber, Change::Kind::ForgetHash, {}, 0});
}

// Takes effect only if the serial number has no entry when the change is applied; a known id is
// not replaced.
void StoredHashChanges::Adopt(const std::string& serialNumber, const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_changes.push_back({serialNumber, Change::Kind::Adopt, id, 0});
}

// Unlike Adopt, replaces the id of an existing entry, and drops its hash.
void StoredHashChanges::SetId(const std::string& serialNumber, const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_changes.push_back({serialNumber, Change::Kind::SetId, id, 0});
}

void StoredHashChanges::Append(const StoredHashChanges& other) {
    // Appending a queue to itself would double its changes.
    if (&other == this) return;
    std::vector<Change> added;
    {
        // The changes are copied under the other lock, which is released before this object's own
        // is taken. Holding both could deadlock two queues that append each other.
        std::lock_guard lock(other.m_mutex);
        added = other.m_changes;
    }
    std::lock_guard lock(m_mutex);
    m_changes.insert(m_changes.end(), added.begin(), added.end());
}

bool StoredHashChanges::Empty() const {
    std::lock_guard lock(m_mutex);
    return m_changes.empty();
}

// The queue is kept, so the same changes can be applied to another document. On an empty document,
// Adopt of id a and then Set of id b with hash 7 leaves b and 7; in the reverse order the Adopt
// finds an entry and changes nothing.
bool StoredHashChanges::ApplyTo(rapidjson::Document& document) const {
    std::lock_guard lock(m_mutex);
    if (!document.IsObject()) document.SetObject();
    auto& allocator = document.GetAllocator();
    bool changed = false;
    for (const Change& change : m_changes) {
        // This key only refers to the text of the change, which is enough for a lookup. What is
        // added to the document below is copied with its allocator, since the document may outlive
        // the queue.
        const rapidjson::Value key(change.serialNumber.c_str(), static_cast<rapidjson::SizeType>(change.serialNumber.size()));
        const auto found = document.FindMember(key);
        switch (change.kind) {
            case Change::Kind::Remove:
                if (found == document.MemberEnd()) break;
                document.EraseMember(found);
                changed = true;
                break;
            case Change::Kind::ForgetHash:
                if (found == document.MemberEnd() || !found->value.IsObject()) break;
                // The erase stands before the "||" so that it runs even when an earlier change has
                // already set the flag.
                changed = found->value.EraseMember("hash") || changed;
                break;
            case Change::Kind::Adopt:
                if (found != document.MemberEnd()) break;
                [[fallthrough]];
            case Change::Kind::SetId:
            case Change::Kind::Set: {
                rapidjson::Value* entry = nullptr;
                if (found != document.MemberEnd()) {
                    // Other members of an entry are kept.
                    entry = &found->value;
                    if (!entry->IsObject()) entry->SetObject();
                } else {
                    document.AddMember(rapidjson::Value(change.serialNumber.c_str(), allocator),
                                       rapidjson::Value(rapidjson::kObjectType), allocator);
                    // Looked up anew, because adding a member can move the members and leaves
                    // `found` at the old end.
                    entry = &document.FindMember(key)->value;
                }
                // The member name is stored by reference without a copy, so `name` must be a
                // literal, as it is in the calls below.
                const auto set = [&](const char* name, rapidjson::Value value) {
                    const auto existing = entry->FindMember(name);
                    if (existing != entry->MemberEnd())
                        existing->value = value;
                    else
                        entry->AddMember(rapidjson::StringRef(name), value, allocator);
                };
                set("id", rapidjson::Value(change.id.c_str(), allocator));
                // Only Set brings a hash. For Adopt and SetId an old one is erased, so that no
                // hash of earlier content stays beside the new id.
                if (change.kind == Change::Kind::Set)
                    set("hash", rapidjson::Value(static_cast<std::uint64_t>(change.hash)));
                else
                    entry->EraseMember("hash");
                // Set even when the values were the same as before.
                changed = true;
                break;
            }
        }
    }
    return changed;
}

namespace detail {

// Gives a name such as "acme-hubs.json" for the organisation acme and the kind hubs. An empty path
// means that the id was refused, and both callers test for it before they touch a file.
fs::path GetStoredHashesFilename(std::string_view organisation, std::string_view kind) {
    if (!IsUsableOrganisationId(organisation)) {
        QDRM_LOG_ERROR("Refusing organization id as a file name : %s", http::QuotedForLog(organisation).c_str());
        return {};
    }
    const fs::path folder = lib::Settings::m_settingsPath / "cloud";
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder / (std::string(organisation) + "-" + std::string(kind) + ".json");
}

// False covers a refused id, a missing file and a damaged one alike; the root is an empty object
// in each case.
bool GetStoredHashes(json::DocumentCreator& document, std::string_view organisation, std::string_view kind) {
    rapidjson::Document& root = document.GetDocument();
    root.SetObject();
    const fs::path path = GetStoredHashesFilename(organisation, kind);
    if (path.empty()) return false;
    boost::system::error_code ec;
    rapidjson::ParseResult parsed;
    if (!json::LoadJSONFile(root, path, ec, &parsed)) {
        // No file is the normal state before the first save, so it is not logged as an error.
        if (ec == boost::system::errc::no_such_file_or_directory) {
            root.SetObject();
            return false;
        }
        // Without an error code the file was read but did not parse, so the reason comes from the
        // parser.
        const std::string reason = ec ? ec.message() : json::GetRapidJsonParseErrorString(parsed.Code());
        QDRM_LOG_ERROR("Could not load cloud storage file %s : %s", path.c_str(), reason.c_str());
        root.SetObject();
        return false;
    }
    if (!root.IsObject()) {
        QDRM_LOG_ERROR("Could not load cloud storage file : %s is not an object", path.c_str());
        // Lookups by member name need an object, so a root of another type is dropped; the next
        // save then replaces the file's content.
        root.SetObject();
        return false;
    }
    return true;
}

// Saves the whole document, so it should be the loaded one with its changes applied: entries it
// lacks are lost from the file.
bool SaveStoredHashes(const json::DocumentCreator& document, std::string_view organisation, std::string_view kind) {
    const fs::path path = GetStoredHashesFilename(organisation, kind);
    if (path.empty()) return false;
    boost::system::error_code ec;
    if (!json::SaveJSONFile(document.GetDocument(), path, ec)) {
        QDRM_LOG_ERROR("Could not save cloud storage file %s : %s", path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

}  // namespace detail

}  // namespace qdrm::api
