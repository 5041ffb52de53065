/*
 * Holds one process-wide security object in an atomic shared pointer, so whoever called Get keeps
 * a valid object even while Set swaps in another.
 */
#include "qdrmhttp/server/ConnectionSecurity.h"

#include <atomic>

namespace qdrm::http {

namespace {

std::atomic<std::shared_ptr<ConnectionSecurity>>& Current() {
    static std::atomic<std::shared_ptr<ConnectionSecurity>> current{std::make_shared<ConnectionSecurity>()};
    return current;
}

}  // namespace

std::shared_ptr<ConnectionSecurity> ConnectionSecurity::Get() { return Current().load(); }

void ConnectionSecurity::Set(std::shared_ptr<ConnectionSecurity> security) {
    // Null installs a fresh default object.
    Current().store(security ? std::move(security) : std::make_shared<ConnectionSecurity>());
}

}  // namespace qdrm::http
