/*
 * Runs the work for each index below count on several named threads and joins them before it
 * returns; a single item runs on the calling thread. Lanes draw indices from one shared counter,
 * so a slow item holds up only its own lane. An exception does not stop the other items: the first
 * one caught is rethrown at the end.
 */
#include "qdrmlib/EachAtOnce.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "qdrmlib/ThreadNames.h"

namespace qdrm::lib {

void RunEachAtOnce(std::size_t count, std::size_t lanes, std::string_view name,
                   const std::function<void(std::size_t)>& work) {
    if (count == 1) return work(0);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto lane = [&] {
        for (std::size_t i; (i = next++) < count;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    // One lane even when lanes is 0, and none when count is 0.
    const std::size_t wanted = std::min(count, std::max<std::size_t>(lanes, 1));
    threads.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            threads.emplace_back([&] {
                SetThreadName(::pthread_self(), name);
                lane();
            });
        } catch (const std::system_error&) {
            // No thread to be had: the lanes started, or this thread, do the rest.
            break;
        }
    }
    if (threads.empty()) lane();
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qdrm::lib
