#pragma once
// The history the HTTP tests read, stored through the recorder's own calls at fixed
// times: hub HUB1 seen at 100, 130, 190 and 220 (the sample at 160 missed), DEV1 on
// port 1 with a phone's battery, a port without a device drawing current, alarms at 130
// and 190, DEV1 unplugged and plugged into port 3, DEV2 arriving at 220, and a card.
#include <filesystem>

#include "RecorderTestSupport.h"

namespace qdrm::test {

inline void SeedHistory(const std::filesystem::path& file) {
    TestClock clock;
    RecorderDB db(file, clock.Function());
    pbs::ConnectedDevice device;
    device.set_m_serial("DEV1");
    device.set_m_manufacturer("Google");
    device.set_m_description("Pixel");
    const auto snapshot = [&](std::int64_t time, int current, float fiveVolt) {
        SnapshotBuilder hub("HUB1", 4);
        auto& phone = hub.Device(time < 200 ? 1 : 3, "DEV1", current);
        phone.mutable_m_battery()->set_m_level(80);
        phone.mutable_m_battery()->set_m_temperature(30.5f);
        phone.mutable_m_battery()->set_m_internalserialnumber("0042");
        phone.mutable_m_battery()->set_m_identity("Lab phone 1");
        hub.Port(2, pbs::PortMode_Sync, current / 5);
        if (time == 220) hub.Device(4, "DEV2", 250, "Thumb drive");
        hub.Rails(fiveVolt, time == 190 ? 1 : 0, 12.0f, time == 130 ? 3 : 0);
        hub.Temperature(30.0f + static_cast<float>(time) / 100.0f, time == 130 ? 2 : 0);
        auto* range = hub.Mutable().mutable_m_health()->mutable_m_5vone()->mutable_m_range();
        range->set_m_min(4.9f);
        range->set_m_max(5.35f);
        clock.Set(time);
        db.StoreState(hub.Get());
    };
    snapshot(100, 500, 5.0f);
    clock.Set(105);
    db.OnUsbDeviceAttached(device, 1, "HUB1", nullptr);
    snapshot(130, 600, 5.1f);
    clock.Set(150);
    db.OnRfidReceived("04A1B2", nullptr);
    clock.Set(160);
    db.OnRfidRemoved("04A1B2", nullptr);
    snapshot(190, 700, 5.2f);
    clock.Set(200);
    db.OnUsbDeviceDetached(device, 1, "HUB1", nullptr);
    clock.Set(210);
    db.OnUsbDeviceAttached(device, 3, "HUB1", nullptr);
    snapshot(220, 800, 5.3f);
}

}  // namespace qdrm::test
