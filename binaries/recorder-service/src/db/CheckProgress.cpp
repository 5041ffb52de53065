/*
 * Watches a read counter from a thread that starts with the object and is joined in its
 * destructor. A look that finds the counter moved sends one ask through the callback. The mutex
 * guards the last count and the flags, and is released while the callback runs.
 */
#include "CheckProgress.h"

#include <cstdint>
#include <utility>

#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/ThreadNames.h"

namespace qdrm::recorderdb {

// m_thread is declared last, so the mutex and the flags exist before Run uses them.
CheckProgress::CheckProgress(const CountedReads& reads, AskForTime ask, std::string what)
    : m_reads(reads), m_ask(std::move(ask)), m_what(std::move(what)), m_thread([this] { Run(); }) {}

CheckProgress::~CheckProgress() {
    {
        std::lock_guard lock(m_mutex);
        m_end = true;
    }
    m_ended.notify_all();
    m_thread.join();
}

void CheckProgress::Settle() {
    std::unique_lock lock(m_mutex);
    // Without this wait, an ask already begun could still go out after Settle returns.
    m_asked.wait(lock, [this] { return !m_asking; });
    m_seen = m_reads.Bytes();
}

void CheckProgress::Run() {
    const lib::ThreadNameScope named("RecorderStart");
    lib::CrashHandler::InitThread();
    std::unique_lock lock(m_mutex);
    m_seen = m_reads.Bytes();
    while (!m_ended.wait_for(lock, kLook, [this] { return m_end; })) {
        const std::uint64_t read = m_reads.Bytes();
        if (read == m_seen) continue;
        m_seen = read;
        // A service manager slow to take it holds up this thread alone, not the end of the watch.
        m_asking = true;
        lock.unlock();
        m_ask(kGrant, m_what + ": " + std::to_string(read >> 20) + " MB read");
        lock.lock();
        m_asking = false;
        m_asked.notify_all();
    }
}

}  // namespace qdrm::recorderdb
