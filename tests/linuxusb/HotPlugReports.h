#pragma once
// An observer of the hot-plug source that keeps one text per report, for tests to wait for.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "qdrmplatform/usb/LinuxUSBHotPlug.h"

namespace qdrm::test {

// What the source reported, one text per call.
class HotPlugReports : public platform::IUSBHotPlugObserver {
public:
    void USBDeviceAdded(const platform::HotPlugUSBDevice& device) override { Note("added " + Describe(device)); }
    void USBDeviceRemoved(const platform::HotPlugUSBDevice& device) override { Note("removed " + Describe(device)); }
    void SerialPortAdded(std::uint32_t location, const std::string& path) override {
        char text[64];
        std::snprintf(text, sizeof text, "serial %08x ", location);
        Note(text + path);
    }
    void USBControllersChanged() override { Note("controllers"); }
    void PresentDevicesReported() override { Note("present"); }

    // Waits (up to 10 s) for `count` reports; returns them and forgets them.
    std::vector<std::string> Take(std::size_t count) {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen.size() >= count; }))
            << "only " << m_seen.size() << " of " << count;
        return std::exchange(m_seen, {});
    }

private:
    static std::string Describe(const platform::HotPlugUSBDevice& device) {
        char text[128];
        std::snprintf(text, sizeof text, "%s %08x #%llu [%04x:%04x] %s", device.m_name.c_str(), device.m_location,
                      static_cast<unsigned long long>(device.m_deviceNumber), device.m_vendorID, device.m_productID,
                      device.m_product.c_str());
        return text;
    }
    void Note(std::string text) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(text));
        m_condition.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<std::string> m_seen;
};

}  // namespace qdrm::test
