#include "qdrmlib/ThreadBits.h"

#include <cstdarg>
#include <exception>

#include "LogSections.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

ThreadBits::ThreadBits(const char* format, ...) {
    FixedString<256> name;
    va_list args;
    va_start(args, format);
    name.append_vsprintf(format, args);
    va_end(args);
    if (name.size() > MAX_NAME) name.resize(MAX_NAME);
    m_name = name.str();
}

ThreadBits::~ThreadBits() {
    QDRM_LOG_DEBUG(kThreadSection, "ThreadBits::~ThreadBits(%s)", m_name.c_str());
    ThreadBits::Stop();
}

bool ThreadBits::Start(std::function<void()> body) {
    std::unique_lock lock(m_startStopMutex);
    QDRM_ASSERT(!m_running);
    // Set before the thread exists: a body that ends at once clears it itself.
    if (m_running.exchange(true)) return false;
    m_stop.store(false);
    QDRM_ASSERT(!m_thread.joinable());
    try {
        m_thread = std::thread([this, body = std::move(body)] { ThreadEntry(body); });
    } catch (const std::exception& e) {
        // No thread (no room for its stack, too many threads): nothing runs, so nothing
        // counts as running, and the next Start tries again.
        m_running.store(false);
        QDRM_LOG_ERROR("ThreadBits::Start(%s) could not make its thread: %s", m_name.c_str(), e.what());
        return false;
    }
    QDRM_LOG_DEBUG(kThreadSection, "ThreadBits::Start(%s)", m_name.c_str());
    return true;
}

void ThreadBits::ThreadEntry(const std::function<void()>& body) {
    ThreadNameScope scope("%s", m_name.c_str());
    CrashHandler::InitThread();
    if (!m_stop.load()) {
        if (!RunGuarded([&] { RunBody(body); })) {
            DetachSelf();
            QDRM_LOG_ERROR("Critical exception caught in thread %s", m_name.c_str());
        }
    }
    m_running.store(false);
}

void ThreadBits::RunBody(const std::function<void()>& body) {
    QDRM_LOG_DEBUG(kThreadSection, "ThreadBits::Thread start %s", m_name.c_str());
    try {
        body();
    } catch (const std::exception& e) {
        DetachSelf();
        QDRM_LOG_ERROR("Exception caught in thread %s : %s", m_name.c_str(), e.what());
    }
    QDRM_LOG_DEBUG(kThreadSection, "ThreadBits::Thread stop %s", m_name.c_str());
}

// A body that ended through an exception or a crash lets go of its thread object,
// so that Stop has nothing to join and Start is allowed again.
void ThreadBits::DetachSelf() {
    std::lock_guard lock(m_startStopMutex);
    if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
}

void ThreadBits::Stop() {
    std::unique_lock lock(m_startStopMutex);
    const bool sameThread = m_thread.get_id() == std::this_thread::get_id();
    QDRM_LOG_DEBUG(kThreadSection, "ThreadBits::Stop(%s)%s%s", m_name.c_str(), sameThread ? " - FROM SAME THREAD" : "",
                   m_running ? "" : " - NOT RUNNING");
    if (m_running) {
        if (sameThread) {
            m_stop.store(true);
            QDRM_LOG_ERROR("ThreadBits::Stop called from owning thread");
            m_thread.detach();
            return;
        }
        if (!m_stop.exchange(true)) {
            while (m_running) {
                lock.unlock();
                m_condition.notify_one();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lock.lock();
            }
        }
    }
    if (m_thread.joinable()) {
        QDRM_LOG_DEBUG(kThreadSection, "ThreadBits::Stop(%s) - join", m_name.c_str());
        try {
            m_thread.join();
        } catch (const std::exception& e) {
            QDRM_LOG_WARN("Error joining: %s", e.what());
        }
    }
}

}  // namespace qdrm::lib
