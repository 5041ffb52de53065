// Flashing a 256 KiB image (768-byte data lines) through the simulated bootloader over a
// pseudo-terminal, with each packet protocol version: image bytes per second, bytes on
// the wire per image byte (goal: under 1.15) and the flasher's CPU time per image byte,
// shown as the share of one CPU it would take at the line rate of 115200 baud, 11,520
// bytes per second (goal: under 0.05). The pseudo-terminal has no baud rate, so the
// speed is the software's alone.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>

#include "TempFolder.h"
#include "firmware_updater/FirmwareFilesClass.h"
#include "firmware_updater/UpdateController.h"
#include "hubsim/HubSimulator.h"
#include "hubsim/SimulatedFirmware.h"

namespace {

using namespace qdrm;
constexpr std::size_t kImageSize = 256 * 1024;
constexpr double kLineRate = 11520.0;

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_FlashImage(benchmark::State& state) {
    const bool versionTwo = state.range(0) == 2;
    hubsim::HubSimulator sim(hubsim::MakeHubModel(versionTwo ? "Marwen-C4" : "Velquor8S", "SIM00001"));
    sim.Control(versionTwo ? "identity pv 2" : "identity fc mc");
    sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_rebootSilence = std::chrono::milliseconds(10); });
    hubsim::SimulatedImage image;
    image.m_code = versionTwo ? "ps" : "mc";
    image.m_version = "9.0.0";
    image.m_size = kImageSize;
    image.m_blockSize = 768;
    test::TempFolder folder;
    firmware_updater::FirmwareFilesClass files;
    files.LoadFirmware(folder.Write("hub-fw.enfir", hubsim::SimulatedFirmwareFile({image})).string());
    const hubsim::HubModel model = sim.Model();
    const firmware_updater::IdMap identity{{"fc", model.m_formFactor}, {"fw", model.m_firmware}, {"hw", model.m_model}};

    double wall = 0, cpu = 0, wire = 0;
    for (auto _ : state) {
        const std::uint64_t receivedBefore = sim.BytesReceived();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = ThreadCpuSeconds();
        firmware_updater::UpdateController controller(files, firmware_updater::kFlashMainBoard, sim.SlavePath(),
                                                      identity, true);
        controller.UpdateFirmware({});
        cpu += ThreadCpuSeconds() - cpuStart;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wire += static_cast<double>(sim.BytesReceived() - receivedBefore);
        if (sim.GetBootloader().m_boards[hubsim::BootBoard::Main].m_image.size() != kImageSize)
            state.SkipWithError("the simulator does not hold the whole image");
    }
    const double bytes = static_cast<double>(kImageSize) * static_cast<double>(state.iterations());
    state.counters["image_bytes_per_s"] = bytes / wall;
    state.counters["line_rate_bytes_per_s"] = kLineRate;
    state.counters["wire_bytes_per_image_byte"] = wire / bytes;
    state.counters["cpu_us_per_image_byte"] = cpu / bytes * 1e6;
    state.counters["cpu_share_at_line_rate"] = cpu / bytes * kLineRate;
}

BENCHMARK(BM_FlashImage)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
