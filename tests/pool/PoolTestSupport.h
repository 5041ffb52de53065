#pragma once
// Shared pieces of the pool, timer, watchdog and task-list tests.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"

namespace qdrm::test {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it (bounded, so a failing test ends).
class Gate {
public:
    void Open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_condition.notify_all();
    }
    // Waits without telling the pool (a job that blocks unseen).
    bool Wait(std::chrono::milliseconds limit = 20s) {
        ++m_waiting;
        std::unique_lock lock(m_mutex);
        const bool opened = m_condition.wait_for(lock, limit, [this] { return m_open; });
        --m_waiting;
        return opened;
    }
    bool IsOpen() {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    std::atomic<int> m_waiting{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_open = false;
};

// While one lives, the system refuses every new thread of this process: the default
// stack is larger than the address space, so its allocation fails (EAGAIN).
class RefusedThreads {
public:
    RefusedThreads() {
        ::pthread_getattr_default_np(&m_previous);
        pthread_attr_t huge;
        ::pthread_attr_init(&huge);
        ::pthread_attr_setstacksize(&huge, std::size_t{1} << 48);
        m_active = ::pthread_setattr_default_np(&huge) == 0;
        ::pthread_attr_destroy(&huge);
    }
    ~RefusedThreads() {
        Restore();
        ::pthread_attr_destroy(&m_previous);
    }
    RefusedThreads(const RefusedThreads&) = delete;
    RefusedThreads& operator=(const RefusedThreads&) = delete;

    // Threads start again.
    void Restore() {
        if (m_active) ::pthread_setattr_default_np(&m_previous);
        m_active = false;
    }
    // Whether a thread started now is refused.
    static bool Refused() {
        try {
            std::thread([] {}).join();
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    }

private:
    pthread_attr_t m_previous;
    bool m_active = false;
};

// Creates the pool for a test and destroys every singleton of this area afterwards.
class PoolTest : public ::testing::Test {
protected:
    void TearDown() override { DestroyAll(); }

    static lib::TaskManager& CreatePool(std::uint64_t workers, lib::TaskManager::Timing timing = FastTiming()) {
        lib::TaskManager& pool = lib::TaskManager::Create(workers, timing);
        // Started workers count as running; wait for all of them.
        EXPECT_TRUE(Eventually([&] { return pool.m_numRunningThreads.load() == workers; }));
        return pool;
    }
    static lib::TaskManager::Timing FastTiming() {
        lib::TaskManager::Timing timing;
        timing.shutdownWait = 2s;
        timing.idleWait = 100ms;
        return timing;
    }
    static void DestroyAll() {
        lib::TimerManager::Destroy();
        lib::TaskManager::Destroy();
        lib::Watchdog::Destroy();
    }
    static CapturingAppender& Sink() { return CapturingAppender::Instance(); }

    void SetUp() override { Sink().Clear(); }

    // Outlives the pool (members go after TearDown), so that no job is left inside it.
    Gate m_gate;
};

}  // namespace qdrm::test
