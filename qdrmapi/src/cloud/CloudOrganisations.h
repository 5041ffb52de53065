#pragma once
// The organisation file as the cloud passes read it: every member, and whether it can
// be worked with.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qdrmlib/RepeatedFault.h"

#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::api::cloudsync {

// The organisation file; an empty object when it cannot be read.
rapidjson::Document LoadOrganisations();

struct OrganisationEntry {
    enum class State {
        Configured,  // a text "id" that may name files and paths, and a text "secret"
        NoSecret,    // no text "id" or no text "secret"
        InvalidId,   // an "id" that may not name a file or a path
    };
    std::string key;  // the member name
    std::string id;   // the "id" member, when it is text
    State state = State::NoSecret;
    const rapidjson::Value* value = nullptr;
};

// The members of the organisation file of no known form. Such a member stays so until its
// administrator mends the file: each is told when a pass first finds it, as a fault that
// repeats (not at every pass), and as over once a pass finds it mended or gone.
class UnknownOrganisationEntries {
public:
    // The members of no known form that one reading of the file found.
    void Found(const std::set<std::string>& keys);

private:
    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<lib::RepeatedFault>> m_faults;
};

// The member of the organisation that an authorisation or a ping named; null, with a
// debug line, when the file has none.
json::ConstValueReference EnrolledEntry(const rapidjson::Document& file, const std::string& organisation);
// Every member with a text name, in the file's order, that is an object or only the
// address of its identity provider (listed without a secret); any other is told to
// `unknown` and left out.
std::vector<OrganisationEntry> ListOrganisations(const rapidjson::Document& file, UnknownOrganisationEntries& unknown);
// This installation's GUID: the client id of its tokens and the service id the cloud
// records; empty before the GUID manager exists.
std::string InstallationGUID();
// The blacklist reason of an entry that is not configured.
const char* UnusableReason(OrganisationEntry::State state);

// Organisations whose passes run at once; the rest wait for the first lane that is free.
inline constexpr std::size_t kOrganisationLanes = 16;
// Calls `work` with each item, at most kOrganisationLanes at once, and returns when all
// are done: an organisation whose identity provider or cloud does not answer holds up
// its own lane only, never the other organisations' passes.
void ForEachOrganisationAtOnce(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace qdrm::api::cloudsync
