// Scans of a lab-sized USB tree, as every hot-plug makes one: 64 maker hubs, each a hub
// with two 8-port hub chips (16 devices) and its control serial device, on eight
// controllers. Prints the time of a full scan of a new tree (with every node announced
// to subscribers before it returns, and without subscribers), of a rescan that finds
// nothing changed, and of a rescan after one device moved to another hub. Rescans must
// stay well under 50 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeScenario.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"

namespace {

using namespace qdrm;
using platform::InMemoryRegistryEntry;
using platform::PropertyNumber;
using EntryPtr = std::shared_ptr<InMemoryRegistryEntry>;

// Together these give 1288 counted nodes: a controller is 1 and each of its hubs adds 20 (hub,
// control device, 2 chips, 16 phones), so 8 * (1 + 8 * 20). The hub number has one hex digit of
// the location, so HubsPerController cannot pass 15.
constexpr int Controllers = 8;
constexpr int HubsPerController = 8;

// Callers pass class 9 for hubs and chips and 0 for control devices and phones. The interface
// child gets no location and is not counted in m_nodes.
EntryPtr Device(const std::string& name, api::LocationID location, int deviceClass, int vendor, int product,
                const std::string& serial) {
    auto entry = InMemoryRegistryEntry::Create(name);
    entry->SetProperty("locationID", PropertyNumber::SInt64(location));
    entry->SetProperty("bDeviceClass", PropertyNumber::SInt32(deviceClass));
    entry->SetProperty("idVendor", PropertyNumber::SInt32(vendor));
    entry->SetProperty("idProduct", PropertyNumber::SInt32(product));
    entry->SetProperty("bcdUSB", PropertyNumber::SInt32(0x0200));
    entry->SetProperty("Device Speed", PropertyNumber::SInt32(2));
    entry->SetProperty("USB Vendor Name", "Vendor");
    entry->SetProperty("USB Product Name", name);
    entry->SetProperty("USB Serial Number", serial);
    entry->AddChild(platform::kServicePlane, InMemoryRegistryEntry::Create("Interface@0"));
    return entry;
}

// The constructor builds the whole registry. A location is put together from the top: a byte for
// the bus, then one hex digit each for hub, chip and port. Port 1 of chip 1 on hub 1 of controller
// 0 is 0x10000000 | 0x100000 | 0x10000 | 0x1000 = 0x10111000.
struct Lab {
    std::shared_ptr<platform::InMemoryRegistry> m_registry = std::make_shared<platform::InMemoryRegistry>();
    std::shared_ptr<platform::InMemoryDiskInformation> m_disks = std::make_shared<platform::InMemoryDiskInformation>();
    EntryPtr m_mover;  // a phone that moves between two hub ports
    EntryPtr m_chipA, m_chipB;
    // Controllers, hubs, control devices, chips and phones; PCI entries, interfaces and serial
    // clients are left out.
    int m_nodes = 0;

    Lab() {
        for (int c = 0; c < Controllers; ++c) {
            const api::LocationID bus = static_cast<api::LocationID>(0x10 + c) << 24;
            auto pci = InMemoryRegistryEntry::Create("PCI@" + std::to_string(c));
            // The length is given because the bytes hold zeros: without it the string would end at
            // the first one, two bytes long instead of four.
            pci->SetProperty("vendor-id", platform::PropertyValue::Data(std::string("\x86\x80\0\0", 4)));
            pci->SetProperty("device-id", platform::PropertyValue::Data(std::string("\x2f\x9d\0\0", 4)));
            m_registry->GetRoot()->AddChild(platform::kServicePlane, pci);
            auto controller = InMemoryRegistryEntry::Create("XHC");
            controller->SetProperty("IOClass", "AppleUSBXHCI");
            controller->SetProperty("locationID", PropertyNumber::SInt64(bus));
            pci->AddChild(platform::kServicePlane, controller);
            ++m_nodes;
            for (int h = 1; h <= HubsPerController; ++h) {
                const api::LocationID hubLocation = bus | static_cast<api::LocationID>(h) << 20;
                // Unique while a controller has fewer than 100 hubs: hub 1 of controller 2 is
                // "SIM201". The hub and its control device carry the same serial.
                const std::string serial = "SIM" + std::to_string(c * 100 + h);
                auto hub = Device("Hub@" + std::to_string(h), hubLocation, 9, 0x0424, 0x2734, serial);
                controller->AddChild(platform::kServicePlane, hub);
                // The shift binds before the OR. Digit 3 keeps clear of the chips at 1 and 2, so
                // the first hub's control device is at 0x10130000.
                auto control = Device("Control", hubLocation | 3u << 16, 0, 0x0403, 0x6015, serial);
                auto client = InMemoryRegistryEntry::Create("IOSerialBSDClient");
                client->SetProperty("IODialinDevice", "/dev/pts/" + std::to_string(c * 100 + h));
                control->AddChild(platform::kServicePlane, client);
                hub->AddChild(platform::kServicePlane, control);
                m_nodes += 2;
                for (int chip = 1; chip <= 2; ++chip) {
                    const api::LocationID chipLocation = hubLocation | static_cast<api::LocationID>(chip) << 16;
                    auto chipEntry = Device("Chip@" + std::to_string(chip), chipLocation, 9, 0x0424, 0x2514, "");
                    hub->AddChild(platform::kServicePlane, chipEntry);
                    ++m_nodes;
                    for (int port = 1; port <= 8; ++port) {
                        const api::LocationID location = chipLocation | static_cast<api::LocationID>(port) << 12;
                        // The serial is the location in decimal, which makes it unique: the phone
                        // at 0x10111000 is "P269553664". It is set once, so the moving phone keeps
                        // it at its new location.
                        chipEntry->AddChild(platform::kServicePlane,
                                            Device("Phone@" + std::to_string(port), location, 0, 0x05AC, 0x12A8,
                                                   "P" + std::to_string(location)));
                        ++m_nodes;
                    }
                    // Both chips of the very first hub are kept, for the moving phone to go
                    // between.
                    if (c == 0 && h == 1) (chip == 1 ? m_chipA : m_chipB) = chipEntry;
                }
            }
        }
        for (const auto& child : m_chipA->Children(platform::kServicePlane))
            if (child->Name() == "Phone@1") m_mover = std::static_pointer_cast<InMemoryRegistryEntry>(child);
    }
};

// What the trees need from the process: the job pool, the timers, and a settings folder of this
// run's own. The process id in the folder's name keeps runs at the same time apart.
struct Environment {
    Environment() {
        lib::TaskManager::CreateOnce(12);
        lib::TimerManager::CreateOnce();
        m_folder = std::filesystem::temp_directory_path() / ("qdrm-bench-usbtree-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        lib::Settings::m_settingsPath = m_folder;
    }
    ~Environment() {
        // The error_code overload reports a failure instead of throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
    std::filesystem::path m_folder;
};

// Built on the first call and kept until the program exits, so the benchmarks share one pool. Each
// benchmark calls it before it makes a Tree.
Environment& Env() {
    static Environment environment;
    return environment;
}

// A tree over the lab with subscribers on every set, as in the service.
struct Tree {
    // The lab must outlive the tree's use of it. Subscribers are registered before the first scan,
    // so that they see the nodes it adds; with `subscribed` false both handles stay null.
    explicit Tree(Lab& lab, bool subscribed = true) {
        auto& tree = api::USBTree::Create(api::USBTreePlatform{lab.m_registry, lab.m_disks});
        if (subscribed) {
            m_added = tree.m_callbacks.added.Register([](std::shared_ptr<api::USBNode>) {});
            m_removed = tree.m_callbacks.removed.Register([](std::shared_ptr<api::USBNode>) {});
        }
        m_scenario = std::make_unique<api::USBTreeScenario>(tree, lab.m_registry);
        m_scenario->RestartNotifications();  // the counts, without a scan request
    }
    // The scenario works on the tree, so it goes first, then the subscriptions, and the tree
    // itself last.
    ~Tree() {
        m_scenario.reset();
        m_added.reset();
        m_removed.reset();
        api::USBTree::Destroy();
    }
    // Goes through the single instance, so a Tree must be alive.
    static void Scan() {
        boost::system::error_code ec;
        api::USBTree::Instance()->StartDiscover(ec);
    }
    std::shared_ptr<lib::CallbackHandleImplBase> m_added, m_removed;
    std::unique_ptr<api::USBTreeScenario> m_scenario;
};

// Each iteration gets a fresh tree over the same lab, so each scan finds all nodes new. Making and
// destroying the tree is left out of the time.
void FullScan(benchmark::State& state, bool subscribed) {
    Env();
    Lab lab;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Tree tree(lab, subscribed);
            state.ResumeTiming();
            Tree::Scan();
            state.PauseTiming();
        }
        // The tree is gone by now. The timer has to run again at the end of an iteration, since
        // the library, like the next PauseTiming, expects it running.
        state.ResumeTiming();
    }
    state.counters["nodes"] = lab.m_nodes;
}

void UnchangedRescan(benchmark::State& state) {
    Env();
    Lab lab;
    Tree tree(lab);
    // This untimed scan fills the tree, so the timed ones meet only nodes it already has.
    Tree::Scan();
    for (auto _ : state) Tree::Scan();
    state.counters["nodes"] = lab.m_nodes;
}

// Only the rescan is timed; the move is made while the timer is paused. The phone changes chips in
// each iteration, so no rescan finds the tree as the last one left it.
void RescanAfterOneDeviceMoved(benchmark::State& state) {
    Env();
    Lab lab;
    Tree tree(lab);
    Tree::Scan();
    auto* usbTree = api::USBTree::Instance();
    bool onA = true;
    for (auto _ : state) {
        state.PauseTiming();
        // The phone goes from port 1 of one chip to the free port 9 of the other and
        // back, as its notifications report it.
        const auto from = onA ? lab.m_chipA : lab.m_chipB;
        const auto to = onA ? lab.m_chipB : lab.m_chipA;
        // Chip 1, port 1 is 0x10111000 and chip 2, port 9 is 0x10129000. These follow from the
        // layout in Lab and must change with it.
        const api::LocationID oldLocation = onA ? 0x10111000 : 0x10129000;
        const api::LocationID newLocation = onA ? 0x10129000 : 0x10111000;
        // The registry is brought to its new state, location included, before the scan reads it.
        // The entry is the same object throughout; only its parent and location differ.
        from->RemoveChild(platform::kServicePlane, lab.m_mover);
        lab.m_mover->SetProperty("locationID", PropertyNumber::SInt64(newLocation));
        to->AddChild(platform::kServicePlane, lab.m_mover);
        usbTree->RemoveExpectedNode(oldLocation);
        usbTree->AddExpectedNode(newLocation);
        onA = !onA;
        state.ResumeTiming();
        Tree::Scan();
    }
    state.counters["nodes"] = lab.m_nodes;
}

}  // namespace

BENCHMARK_CAPTURE(FullScan, Announced, true)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(FullScan, WithoutSubscribers, false)->Unit(benchmark::kMillisecond)->Iterations(20);
// With no fixed count, the library repeats the rescan until its timing is steady enough.
BENCHMARK(UnchangedRescan)->Unit(benchmark::kMillisecond);
BENCHMARK(RescanAfterOneDeviceMoved)->Unit(benchmark::kMillisecond)->Iterations(50);

BENCHMARK_MAIN();
