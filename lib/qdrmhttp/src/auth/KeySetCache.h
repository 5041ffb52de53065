#pragma once
// The identity providers' documents, kept a short while: a token whose key is kept
// costs no fetch, and a slow or failing provider keeps one check waiting at a time, not
// every one. Kept per OpenID document address.
#include <chrono>
#include <string>

namespace qdrm::http::detail {

struct KeySet {
    // The key set document as fetched.
    std::string keys;
    // The "issuer" the OpenID document names; empty when it names none.
    std::string issuer;
};

class KeySetCache {
public:
    // How long fetched documents are used, and how long a failed fetch is answered
    // with its failure before the provider is asked again.
    static constexpr std::chrono::seconds kTimeToLive{300};
    static constexpr std::chrono::seconds kFailureHold{5};
    // A kept key set is fetched again for a key it lacks once it is this old.
    static constexpr std::chrono::seconds kRenewAfter{30};

    // The key set of the provider whose OpenID document is at `source`. `renew`: a token
    // names a key the kept set lacks (the provider may have rotated its keys). Throws
    // jwt_exception with the failure.
    static KeySet Get(const std::string& source, bool renew = false);
    // Forgets everything kept: an organisation was added, changed or removed.
    static void Clear();
    // For benchmarks and tests: zero keeps nothing; `renewAfter` as kRenewAfter.
    static void SetTimes(std::chrono::seconds timeToLive, std::chrono::seconds renewAfter);
};

}  // namespace qdrm::http::detail
