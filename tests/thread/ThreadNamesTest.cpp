#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "qdrmlib/ThreadNames.h"
#include "qdrmplatform/OsThread.h"

namespace {

using namespace qdrm::lib;

// The kernel's name of a thread of this process, as ps and top see it.
std::string KernelName(long tid) {
    std::ifstream comm("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string ProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(ThreadNames, MainThreadIsRegisteredButTheProcessKeepsItsName) {
    EXPECT_EQ(GetThreadName(pthread_self(), true).view(), "Main");
    EXPECT_TRUE(pthread_equal(ThreadNameScope::s_mainThreadID, pthread_self()));
    {
        ThreadNameScope scope("Renamed");
        EXPECT_EQ(GetThreadName(pthread_self(), false).view(), "Renamed");
        EXPECT_EQ(ProcessName(), "ut-thread");
    }
    EXPECT_EQ(GetThreadName(pthread_self(), false).view(), "Main");
    EXPECT_EQ(ProcessName(), "ut-thread");
}

TEST(ThreadNames, NestedScopesRestoreAndReachTheKernel) {
    std::thread([] {
        const long tid = qdrm::platform::CurrentThreadId();
        ThreadNameScope outer("TaskManager:%d", 3);
        EXPECT_EQ(GetThreadName(pthread_self(), false).view(), "TaskManager:3");
        EXPECT_EQ(KernelName(tid), "qdrm:TaskManage");  // cut to the kernel's 15 characters
        {
            ThreadNameScope inner("TaskManager:%d:%zu", 3, std::size_t{17});
            EXPECT_EQ(GetThreadName(pthread_self(), false).view(), "TaskManager:3:17");
        }
        EXPECT_EQ(GetThreadName(pthread_self(), false).view(), "TaskManager:3");
        ThreadNameScope::SetName("Timer");
        EXPECT_EQ(KernelName(tid), "qdrm:Timer");
    }).join();
}

TEST(ThreadNames, UnnamedThreadFallsBackToItsHandle) {
    std::thread([] {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%p", reinterpret_cast<void*>(pthread_self()));
        EXPECT_EQ(GetThreadName(pthread_self(), true).view(), expected);
        EXPECT_TRUE(GetThreadName(pthread_self(), false).empty());
    }).join();
}

// Another thread's name is read from the registry as a copy, which stays whole while
// that thread renames itself.
TEST(ThreadNames, AnotherThreadsNameIsACopyThatOutlivesARename) {
    std::promise<pthread_t> named;
    std::promise<void> read, renamed, finish;
    std::thread other([&] {
        ThreadNameScope::SetName("First");
        named.set_value(pthread_self());
        read.get_future().wait();
        ThreadNameScope::SetName(std::string(200, 'n'));  // long enough to reallocate the entry's text
        renamed.set_value();
        finish.get_future().wait();
    });
    const pthread_t handle = named.get_future().get();
    const ThreadName copy = GetThreadName(handle, false);
    read.set_value();
    renamed.get_future().wait();
    EXPECT_EQ(copy.view(), "First");
    EXPECT_EQ(GetThreadName(handle, false).view(), std::string(200, 'n'));
    finish.set_value();
    other.join();
}

// The name of a thread that has ended is gone: the system hands its handle to the next
// new thread, which must not log under the dead one's name.
TEST(ThreadNames, AnEndedThreadLeavesNoName) {
    for (const bool scoped : {false, true}) {
        pthread_t handle{};
        std::thread([&] {
            handle = pthread_self();
            if (scoped) {
                ThreadNameScope scope("Scoped:%d", 1);
            } else {
                ThreadNameScope::SetName("Gone");
            }
        }).join();
        EXPECT_TRUE(GetThreadName(handle, false).empty()) << GetThreadName(handle, false).view();
        char expected[32];
        std::snprintf(expected, sizeof expected, "%p", reinterpret_cast<void*>(handle));
        EXPECT_EQ(GetThreadName(handle, true).view(), expected);
    }
}

}  // namespace
