#pragma once
// What the posts of one hub or device pass of an organisation share. The posts own it
// with their pass: a pass that gives up waiting leaves them running, and they then save
// their own results.
#include <atomic>
#include <optional>
#include <string>

#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmhttp/cloud/AccessToken.h"

namespace qdrm::api::cloudsync {

struct PostBatch {
    std::string organisation;
    // One token serves every post of the pass.
    std::optional<http::cloud::AccessToken> token;
    // What the posts store, saved once when the pass ends.
    StoredHashChanges changes;
    // At least one post went through.
    std::atomic<bool> posted{false};
    // The pass has saved: a post that ends later saves its own.
    std::atomic<bool> saved{false};
    // A post met an item the cloud does not know: a reconcile follows the pass.
    std::atomic<bool> recheck{false};
};

}  // namespace qdrm::api::cloudsync
