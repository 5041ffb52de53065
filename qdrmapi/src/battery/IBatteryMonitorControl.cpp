/*
 * Holds the process's current battery monitor control behind a mutex and hands out shared
 * ownership of it.
 */
#include "qdrmapi/battery/IBatteryMonitorControl.h"

#include <mutex>
#include <utility>

namespace qdrm::api {

namespace {
std::mutex g_mutex;
std::shared_ptr<IBatteryMonitorControl> g_current;
}  // namespace

std::shared_ptr<IBatteryMonitorControl> IBatteryMonitorControl::Current() {
    std::lock_guard lock(g_mutex);
    return g_current;
}

void IBatteryMonitorControl::SetCurrent(std::shared_ptr<IBatteryMonitorControl> monitor) {
    // Outlives the lock, so a monitor losing its last reference here is destroyed with g_mutex
    // free.
    std::shared_ptr<IBatteryMonitorControl> previous;
    {
        std::lock_guard lock(g_mutex);
        previous = std::exchange(g_current, std::move(monitor));
    }
}

}  // namespace qdrm::api
