/*
 * Exercises the lock that comes with a block of hub data. A view takes the block's lock when made
 * and gives it up at the end of its scope, unless it is deferred, moved from or unlocked earlier.
 * The first test probes this from a second thread, and the second has two threads lock three
 * blocks together in opposite orders.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "FakeDevice.h"

namespace {

using namespace qdrm::api;
using namespace qdrm::api::data;
using namespace std::chrono_literals;

TEST(HubStateContainer, ViewHoldsTheBlockLock) {
    qdrm::test::FakeDevice device;
    auto& block = device.Data().m_system;
    // The probe must run on another thread: the lock is recursive, so a try from the thread that
    // holds it would succeed and show nothing.
    auto tryElsewhere = [&block] {
        return std::async(std::launch::async, [&block] {
                   IDataAccessorInstance<const data::system> other(block, std::defer_lock);
                   const bool locked = other.try_lock();
                   if (locked) other.unlock();
                   return locked;
               })
            .get();
    };

    {
        IDataAccessorInstance<data::system> view(block);
        EXPECT_TRUE(view.owns_lock());
        view->m_name = "QH-8";
        EXPECT_FALSE(tryElsewhere());
        // The lock is recursive: the same thread may take the block again.
        IDataAccessorInstance<const data::system> again(block);
        EXPECT_EQ(again->m_name, "QH-8");
        // The block may be locked twice by one thread, but one view may not lock twice: it keeps
        // track of its own hold.
        EXPECT_THROW(view.lock(), std::system_error);

        IDataAccessorInstance<data::system> moved(std::move(view));
        EXPECT_FALSE(view.owns_lock());
        EXPECT_TRUE(moved.owns_lock());
        moved.unlock();
        EXPECT_THROW(moved.unlock(), std::system_error);
        EXPECT_FALSE(tryElsewhere());  // still held by `again`
    }
    EXPECT_TRUE(tryElsewhere());

    IDataAccessorInstance<data::system> deferred(block, std::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_TRUE(tryElsewhere());
    EXPECT_TRUE(deferred.try_lock());
    EXPECT_FALSE(tryElsewhere());
}

TEST(HubStateContainer, IdentityBlocksLockedTogetherInAnyOrder) {
    qdrm::test::FakeDevice device;
    DeviceData& data = device.Data();
    constexpr int rounds = 5000;
    auto lockAll = [&data](int order) {
        for (int i = 0; i < rounds; ++i) {
            IDataAccessorInstance<id> main(data.m_id, std::defer_lock);
            IDataAccessorInstance<id> proxy(data.m_proxy_id, std::defer_lock);
            IDataAccessorInstance<const id> display(data.m_display_id, std::defer_lock);
            if (order == 0) {
                std::lock(main, proxy, display);
            } else {
                std::lock(display, proxy, main);
            }
            main->m_serialNumber = proxy->m_serialNumber;
            // Both threads add 1 per round under the lock, so 5000 rounds must end at 10000; a
            // lost update would leave less.
            proxy->m_boardID += 1;
        }
    };
    auto done = std::async(std::launch::async, [&] {
        std::thread other(lockAll, 1);
        lockAll(0);
        other.join();
    });
    // A deadlock would otherwise hang the test program until it is killed.
    if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "identity blocks deadlocked";
        // Leaving the function would not do, since the future of std::async waits in its
        // destructor for the stuck threads.
        std::_Exit(1);
    }
    done.get();
    EXPECT_EQ(IDataAccessorInstance<const id>(data.m_proxy_id)->m_boardID, 2u * rounds);
}

}  // namespace
