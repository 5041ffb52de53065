/*
 * Keeps for each thread the scope of client work it is in, so that code far down can ask whether
 * to go on. A scope makes itself the thread's current one and its destructor puts the outer one
 * back, so scopes must end in reverse order on their own thread. Steps and marks gather on one
 * scope per request, while holds are counted across threads.
 */
#include "qdrmlib/ClientWork.h"

#include <thread>

#include "JobLanes.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/WaitSignal.h"

namespace qdrm::lib {

namespace {

thread_local ClientWork* tls_clientWork = nullptr;
thread_local const std::atomic<bool>* tls_clientLeft = nullptr;
std::atomic<int> g_clientHolds{0};
// Notified when the last hold goes.
WaitSignal g_noneHeld;

}  // namespace

ClientWork::ClientWork(LeftFlag left)
    : m_left(std::move(left)), m_outer(tls_clientWork), m_outerLeft(tls_clientLeft) {
    tls_clientWork = this;
    // An inner scope without a flag of its own works for the outer one's client.
    if (m_left) tls_clientLeft = m_left.get();
}

ClientWork::~ClientWork() {
    tls_clientWork = m_outer;
    tls_clientLeft = m_outerLeft;
}

bool ClientWork::Abandoned() {
    if (!tls_clientWork) return false;
    return TaskManager::IsShuttingDown() || (tls_clientLeft && tls_clientLeft->load());
}

bool ClientWork::GiveTurn() { return detail::JobLanes::GiveTurn(); }

ClientWork::TurnAside::TurnAside() : m_aside(detail::JobLanes::LeaveTurn()) {}

ClientWork::TurnAside::~TurnAside() {
    if (m_aside) detail::JobLanes::ReturnToTurn();
}

// Goes outward to the nearest scope with a flag of its own, else the outermost, so that nested
// scopes share one step count.
ClientWork* ClientWork::Request() {
    ClientWork* request = tls_clientWork;
    while (request && !request->m_left && request->m_outer) request = request->m_outer;
    return request;
}

bool ClientWork::TakeSteps(std::size_t count, std::size_t limit) {
    ClientWork* request = Request();
    const std::size_t taken = request ? request->m_steps : 0;
    // Subtracting keeps the sum from overflowing: with limit 100 and count 30, 70 steps taken pass
    // and 71 do not.
    if (count > limit || taken > limit - count) return false;
    if (request) request->m_steps += count;
    return true;
}

bool ClientWork::Unchanged(const void* thing, std::uint64_t mark) {
    ClientWork* request = Request();
    if (!request) return true;
    for (const auto& [seen, first] : request->m_marks)
        if (seen == thing) return first == mark;
    request->m_marks.emplace_back(thing, mark);
    return true;
}

void ClientWork::CountHold(int change) noexcept {
    // fetch_add returns the old value, so the change is added again to see the new one.
    if (g_clientHolds.fetch_add(change) + change == 0) g_noneHeld.Notify();
}

bool ClientWork::WaitUntilNoneHeld(std::chrono::nanoseconds limit) {
    return g_noneHeld.WaitUntil([] { return g_clientHolds.load() == 0; }, std::chrono::steady_clock::now() + limit);
}

}  // namespace qdrm::lib
