#pragma once
// The recorder's database of a week of a big rack, made once through the recorder's own
// store calls and kept in the build folder: 64 hubs of 16 ports stored every 30 s, 4
// ports of each with a phone (battery readings included), the 12 others on and idle
// (no row), every phone unplugged and plugged in again once a day.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DataStorage_protobuf.pb.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm::bench {

inline constexpr int kHubs = 64;
inline constexpr int kPorts = 16;
inline constexpr int kDevicesPerHub = 4;
inline constexpr int kDays = 7;
inline constexpr std::int64_t kPeriod = 30;
inline constexpr std::int64_t kDay = 86400;
// The first second of the week.
inline constexpr std::int64_t kStart = 1'700'000'000;

inline std::string HubSerial(int hub) {
    char text[16];
    std::snprintf(text, sizeof text, "BENCH%02d", hub);
    return text;
}
inline std::string DeviceSerial(int hub, int port) {
    char text[24];
    std::snprintf(text, sizeof text, "PHONE%02d-%02d", hub, port);
    return text;
}

// One hub's snapshot at a step of the week.
inline pbs::Device MakeSnapshot(int hub, std::int64_t step) {
    pbs::Device snapshot;
    snapshot.set_m_keyframe(true);
    auto* hardware = snapshot.mutable_m_hardwareinfo();
    hardware->set_m_serialnumber(HubSerial(hub));
    hardware->set_m_manufacturer("Quendarium");
    hardware->set_m_model("Q16");
    hardware->set_m_firmwarerevision("2.1.7");
    hardware->set_m_bootloaderrevision("1.0.2");
    hardware->set_m_formfactor("rack");
    auto* health = snapshot.mutable_m_health();
    health->set_m_systemuptime(step * kPeriod);
    health->mutable_m_5vone()->set_m_current(5.05f + static_cast<float>(step % 7) * 0.01f);
    health->mutable_m_5vtwo()->set_m_current(5.02f);
    health->mutable_m_12v()->set_m_current(12.1f);
    health->mutable_m_temperature()->set_m_current(31.0f + static_cast<float>(step % 5));
    auto* slots = snapshot.mutable_m_slots();
    slots->set_m_expectedslots(kPorts);
    for (int port = 1; port <= kPorts; ++port) {
        auto* slot = slots->add_m_slots();
        slot->set_m_id(port);
        slot->set_m_mode(pbs::PortMode_Sync);
        if (port > kDevicesPerHub) continue;
        slot->set_m_milliamps(400 + static_cast<int>((step + port) % 200));
        slot->set_m_voltage10mv(505);
        slot->set_m_voltagepresent(true);
        auto* device = slot->mutable_m_connecteddevice();
        device->set_m_serial(DeviceSerial(hub, port));
        device->set_m_vid(0x18d1);
        device->set_m_pid(0x4ee7);
        device->set_m_manufacturer("Google");
        device->set_m_description("Pixel 7");
        auto* battery = slot->mutable_m_battery();
        battery->set_m_level(static_cast<int>(50 + step % 50));
        battery->set_m_temperature(30.5f);
        battery->set_m_internalserialnumber("3A1" + DeviceSerial(hub, port));
        battery->set_m_identity("Lab phone " + std::to_string(hub * kPorts + port));
    }
    return snapshot;
}

// The week's database in `folder`, made when it is not there yet (that takes minutes);
// its path.
inline std::filesystem::path WeekDatabase(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path file = folder / "recorder-week-64x16-v1.db";
    if (fs::exists(file)) return file;
    fs::create_directories(folder);
    const fs::path partial = folder / "recorder-week.partial.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix);

    std::printf("Making the recorder's week of %d hubs in %s ...\n", kHubs, file.c_str());
    std::fflush(stdout);
    const auto began = std::chrono::steady_clock::now();
    std::int64_t now = kStart;
    {
        RecorderDB db(partial, [&now] { return now; });
        pbs::ConnectedDevice phone;
        phone.set_m_manufacturer("Google");
        phone.set_m_description("Pixel 7");
        const std::int64_t steps = kDays * kDay / kPeriod;
        std::vector<pbs::Device> collection(kHubs);
        for (std::int64_t step = 0; step < steps; ++step) {
            now = kStart + step * kPeriod;
            // As the collector stores them: a collection in one commit.
            for (int hub = 0; hub < kHubs; ++hub) collection[hub] = MakeSnapshot(hub, step);
            db.StoreStates(collection);
            // Once a day, an hour in, every phone is unplugged and plugged in again.
            if ((now - kStart) % kDay == 3600) {
                for (int hub = 0; hub < kHubs; ++hub)
                    for (int port = 1; port <= kDevicesPerHub; ++port) {
                        phone.set_m_serial(DeviceSerial(hub, port));
                        db.OnUsbDeviceDetached(phone, port, HubSerial(hub), nullptr);
                        ++now;
                        db.OnUsbDeviceAttached(phone, port, HubSerial(hub), nullptr);
                    }
            }
        }
    }
    fs::rename(partial, file);
    std::printf("... made in %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return file;
}

}  // namespace qdrm::bench
