/*
 * Shares one set of faults under a mutex, made on first use and replaced by Begin; holders keep
 * the old set alive.
 */
#include "ClientFaults.h"

#include <mutex>

namespace qdrm::http::ssl {

namespace {

std::mutex g_mutex;
std::shared_ptr<ClientFaults> g_current;

}  // namespace

std::shared_ptr<ClientFaults> ClientFaults::Current() {
    std::lock_guard lock(g_mutex);
    if (!g_current) g_current = std::make_shared<ClientFaults>(lib::RepeatedFault::kPeriod);
    return g_current;
}

void ClientFaults::Begin(std::chrono::steady_clock::duration quiet) {
    auto faults = std::make_shared<ClientFaults>(quiet);
    std::lock_guard lock(g_mutex);
    // The old set is let go after the lock, which is destroyed first.
    g_current.swap(faults);
}

}  // namespace qdrm::http::ssl
