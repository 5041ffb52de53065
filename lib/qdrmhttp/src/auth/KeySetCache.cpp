/*
 * Keeps the issuer and key set text fetched from each source, so that repeated token checks need
 * no network. Get looks in the source's slot and, finding nothing usable, takes the slot's fetch
 * lock, looks again, fetches and stores the result or the failure. The global mutex guards only
 * the map, so a slow provider holds up only the checks of its own source.
 */
#include "KeySetCache.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "OrganisationDocuments.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// When both locks are needed, `fetching` is taken before `mutex`. `mutex` is not held during a
// fetch, so a kept set can still be read meanwhile.
struct Slot {
    // Held by the one fetch of this source at a time; the others wait for its result.
    std::mutex fetching;
    // Guards the rest.
    std::mutex mutex;
    bool kept = false;
    KeySet value;
    Clock::time_point fetchedAt;
    bool failed = false;
    std::string failure;
    Clock::time_point failedAt;
};

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<Slot>> g_slots;
std::atomic<std::chrono::seconds::rep> g_timeToLive{KeySetCache::kTimeToLive.count()};
std::atomic<std::chrono::seconds::rep> g_renewAfter{KeySetCache::kRenewAfter.count()};

// The shared pointer keeps a slot alive for a fetch under way when Clear empties the map; later
// calls get a new slot and do not see that fetch's result.
std::shared_ptr<Slot> SlotOf(const std::string& source) {
    std::lock_guard lock(g_mutex);
    auto& slot = g_slots[source];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
}

// Two requests: the OpenID document, then the key set it names. An issuer that is missing or no
// text stays empty, which turns off the comparison in ValidateJWTHelper.
KeySet Fetch(const std::string& source) {
    const FetchTexts texts{"Bad response from open-id query (%d)", "Empty response from open-id query",
                           "Invalid open-id content"};
    rapidjson::Document openId;
    FetchDocument(openId, source, texts);
    if (!openId.IsObject() || !openId.HasMember("jwks_uri") || !openId["jwks_uri"].IsString())
        throw jwt_exception("Expected a jwks_uri field");
    KeySet set;
    if (openId.HasMember("issuer") && openId["issuer"].IsString()) set.issuer = openId["issuer"].GetString();
    rapidjson::Document keys;
    set.keys = FetchDocument(keys, openId["jwks_uri"].GetString(), texts);
    return set;
}

}  // namespace

KeySet KeySetCache::Get(const std::string& source, bool renew) {
    const std::shared_ptr<Slot> slot = SlotOf(source);
    // Read once, so both looks below use the same times even if SetTimes runs in between.
    const std::chrono::seconds timeToLive(g_timeToLive.load());
    const std::chrono::seconds renewAfter(g_renewAfter.load());
    // What is kept answers, unless it is too old; a failure answers for a moment.
    auto kept = [&](KeySet& out) {
        const auto now = Clock::now();
        std::lock_guard lock(slot->mutex);
        const auto age = now - slot->fetchedAt;
        // With times of 600 and 30 seconds, a set 100 seconds old answers a plain call but not one
        // with `renew`; at 20 seconds it answers both.
        if (slot->kept && age < timeToLive && !(renew && age >= renewAfter)) {
            out = slot->value;
            return true;
        }
        // Reached only when no kept set could answer. The failure is thrown again as
        // jwt_exception, whatever its first type. A time to live of zero switches this off along
        // with the keeping of sets.
        if (slot->failed && timeToLive.count() > 0 && now - slot->failedAt < kFailureHold)
            throw jwt_exception(slot->failure);
        return false;
    };
    KeySet set;
    if (kept(set)) return set;
    // Waiting for another check's fetch, or for the provider, a pool worker counts as
    // waiting, so that the pool can take on others' work meanwhile.
    lib::TaskManager::WaitingScope waiting;
    std::lock_guard fetching(slot->fetching);
    // Whoever held the lock before may have just stored a result. Without this second look the
    // waiting callers would each fetch in turn.
    if (kept(set)) return set;
    try {
        set = Fetch(source);
    } catch (const std::exception& e) {
        std::lock_guard lock(slot->mutex);
        // The kept set is left in place: after a failed renewal, plain calls still get it until it
        // is too old.
        slot->failed = true;
        slot->failure = e.what();
        slot->failedAt = Clock::now();
        throw;
    }
    std::lock_guard lock(slot->mutex);
    slot->kept = true;
    slot->value = set;
    slot->fetchedAt = Clock::now();
    slot->failed = false;
    return set;
}

void KeySetCache::Clear() {
    std::lock_guard lock(g_mutex);
    g_slots.clear();
}

void KeySetCache::SetTimes(std::chrono::seconds timeToLive, std::chrono::seconds renewAfter) {
    // The new times are stored before the slots are dropped, so a call that makes a new slot
    // afterwards already goes by them. Remembered failures go with the slots.
    g_timeToLive.store(timeToLive.count());
    g_renewAfter.store(renewAfter.count());
    Clear();
}

}  // namespace qdrm::http::detail
