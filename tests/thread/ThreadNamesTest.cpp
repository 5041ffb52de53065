#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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

TEST(ThreadNames, ReadersGetACopyThatOutlivesARename) {
    ThreadName copy;
    std::thread([&] {
        ThreadNameScope::SetName("First");
        copy = GetThreadName(pthread_self(), false);
        ThreadNameScope::SetName(std::string(200, 'n'));  // long enough to reallocate the entry
    }).join();
    EXPECT_EQ(copy.view(), "First");
}

}  // namespace
