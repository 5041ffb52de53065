#pragma once
// What was last posted to each organisation's cloud inventory: per hub serial number and
// per device USB serial number, the cloud's id and a hash of the content posted, in
// "<settings>/cloud/<organisation>-hubs.json" and "-devices.json". They survive restarts,
// so that nothing unchanged is posted again.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/json/DocumentCreator.h"

namespace qdrm::api {

// Organisation ids name files and request paths: letters, digits, "-" and "_", 1 to 64
// characters (GUIDs among them).
bool IsUsableOrganisationId(std::string_view organisation);

// Entries one pass sets and removes, applied later to the file as it is then. Safe to
// fill from several jobs at once.
class StoredHashChanges {
public:
    void Set(const std::string& serialNumber, const std::string& id, std::uint64_t hash);
    void Remove(const std::string& serialNumber);
    // Drops the entry's hash, keeping its id: the item counts as changed.
    void ForgetHash(const std::string& serialNumber);
    // An entry of the id without a hash (an item the cloud holds, sent next as an update),
    // unless the file has an entry for the item by then: a post that stored it since wins.
    void Adopt(const std::string& serialNumber, const std::string& id);
    // The entry names the id and has no hash, whatever it held: the item counts as changed
    // and is sent next as an update of that record.
    void SetId(const std::string& serialNumber, const std::string& id);
    // Adds the other's changes after these.
    void Append(const StoredHashChanges& other);
    bool Empty() const;
    // Applies the changes in the order they were made; true when the document changed.
    bool ApplyTo(rapidjson::Document& document) const;

private:
    struct Change {
        std::string serialNumber;
        enum class Kind { Set, Remove, ForgetHash, Adopt, SetId } kind = Kind::Set;
        std::string id;
        std::uint64_t hash = 0;
    };
    mutable std::mutex m_mutex;
    std::vector<Change> m_changes;
};

namespace detail {

// "<settings>/cloud/<organisation>-<kind>.json", creating the folder; empty for an
// organisation id that may not name a file.
std::filesystem::path GetStoredHashesFilename(std::string_view organisation, std::string_view kind);
// Loads the file; true only when it was read and holds an object. Otherwise the
// document is an empty object (a missing file silently, anything else with a log line).
bool GetStoredHashes(json::DocumentCreator& document, std::string_view organisation, std::string_view kind);
// Writes the document; false, with a log line, when it cannot be written.
bool SaveStoredHashes(const json::DocumentCreator& document, std::string_view organisation, std::string_view kind);

}  // namespace detail

}  // namespace qdrm::api
