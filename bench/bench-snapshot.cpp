// Snapshots of a 16-port hub, as polling every hub every second would make them:
// a full one and a delta after a poll that changed every port's current, and a
// delta of a hub where nothing changed (which must be empty and cheap).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "../tests/data/FakeDevice.h"
#include "../tests/support/FakeUSBTree.h"
#include "qdrmapi/data/MonotonicClock.h"
#include "qdrmapi/encoder/EncodedUnitData.h"

namespace {

using namespace qdrm::api;
using namespace qdrm::api::data;

constexpr int Ports = 16;

LocationID PortLocation(int port) { return 0x14100000u | (static_cast<LocationID>(port) << 16); }

// A 16-port hub with a board description, health readings and a phone on every other port.
class BenchHub {
public:
    BenchHub() {
        {
            IDataAccessorInstance<id> identity(Data().m_id);
            identity->m_manufacturer = "Quendarium";
            identity->m_model = "Q16";
            identity->m_operatingMode = 'm';
            identity->m_serialNumber = "QH12345";
            identity->m_firmwareRevision = "2.1.7";
        }
        {
            IDataAccessorInstance<bd> board(Data().m_bd);
            bd::Node chip{bd::NodeType::Hub, 1, -1, -1, 0x14100000, InvalidLocationID, {}};
            for (int port = 1; port <= Ports; ++port)
                chip.m_ports.push_back({bd::NodeType::Port, port, port, -1, PortLocation(port), InvalidLocationID, {}});
            board->m_nodes.push_back(chip);
            board->m_portCount = Ports;
            board->m_nodeCount = Ports + 1;
        }
        {
            IDataAccessorInstance<health> readings(Data().m_health);
            readings->m_upSince = MonotonicNanoseconds() - 3600LL * 1'000'000'000;
            readings->m_5vOne = {5.1f, 4.9f, 5.2f, 0};
            readings->m_12v = {12.1f, 11.8f, 12.3f, 0};
            readings->m_temperature = {31.0f, 25.0f, 40.0f, 0};
        }
        IDataAccessorInstance<state>(Data().m_state)->InitialiseSlots(Ports);
        m_tree = std::make_shared<qdrm::test::FakeUSBTree>();
        for (int port = 2; port <= Ports; port += 2) {
            auto node = m_tree->Add(PortLocation(port));
            node->m_vidPid = {0x05AC, 0x12A8};
            node->m_usbVersion = {0x0210};
            node->m_manufacturer = "Apple Inc.";
            node->m_description = "iPhone";
            node->m_serialNumber = "00008030-0000";
        }
        IUSBTreeLookup::SetCurrent(m_tree);
        Poll();
    }
    ~BenchHub() { IUSBTreeLookup::SetCurrent(nullptr); }

    DeviceData& Data() { return m_device.Data(); }

    // What one poll of "state" does: a new record for every port.
    void Poll() {
        ++m_poll;
        IDataAccessorInstance<state> ports(Data().m_state);
        for (int port = 1; port <= Ports; ++port) {
            auto record = std::make_shared<SlotConnectionState>();
            record->m_owner = m_device.get();
            record->m_port = port;
            record->m_mode = 'C';
            record->m_connection = port % 2 == 0 ? 'A' : 'D';
            record->m_voltage10mv = 510;
            record->m_milliAmps = port % 2 == 0 ? 400 + static_cast<std::int32_t>((m_poll * 7 + port) % 500) : 0;
            record->m_originalFlags = "C";
            ports->SetSlotState(static_cast<std::size_t>(port), std::move(record));
        }
    }

    qdrm::test::FakeHub m_device;
    std::shared_ptr<qdrm::test::FakeUSBTree> m_tree;
    std::int64_t m_poll = 0;
};

std::size_t FullSize(BenchHub& hub) {
    auto encoder = EncodedUnitData::Create(hub.m_device, DataCommunicationMode::Protobuf);
    encoder->Save(SaveType::Full);
    return encoder->GetBuffer().size();
}

// Saves of one kind, each after a poll when `poll` is set. A fresh encoder per save
// is what the JSON-RPC snapshot does; a kept one has already made its first save.
void Snapshots(benchmark::State& state, SaveType type, bool poll, bool freshEncoder) {
    BenchHub hub;
    const std::size_t full = FullSize(hub);
    auto encoder = EncodedUnitData::Create(hub.m_device, DataCommunicationMode::Protobuf);
    encoder->Save(type);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (poll) hub.Poll();
        if (freshEncoder) encoder = EncodedUnitData::Create(hub.m_device, DataCommunicationMode::Protobuf);
        encoder->Save(type);
        bytes = encoder->GetBuffer().size();
    }
    if (!poll && type == SaveType::Delta && bytes != 0)
        state.SkipWithError("the delta of an unchanged hub is not empty");
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["delta/full"] = static_cast<double>(bytes) / static_cast<double>(full);
}

BENCHMARK_CAPTURE(Snapshots, FullAfterPoll, SaveType::Full, true, true);
BENCHMARK_CAPTURE(Snapshots, DeltaAfterPoll, SaveType::Delta, true, false);
BENCHMARK_CAPTURE(Snapshots, FullUnchanged, SaveType::Full, false, false);
BENCHMARK_CAPTURE(Snapshots, DeltaUnchanged, SaveType::Delta, false, false);

// The poll alone, to subtract from the saves after a poll.
void PollOnly(benchmark::State& state) {
    BenchHub hub;
    for (auto _ : state) hub.Poll();
}
BENCHMARK(PollOnly);

}  // namespace

BENCHMARK_MAIN();
