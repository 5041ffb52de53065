/*
 * One thread writes 3000 polls into a hub's data while three readers copy that data whole and
 * check what they got. The writer puts the poll number into at least two fields of a block, so a
 * reader can tell a block torn between two polls without knowing which poll it met. Blocks have
 * their own locks, so a copy may mix polls between blocks but not within one. When the threads
 * have been joined, a last copy must show the final poll.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FakeDevice.h"
#include "qdrmapi/data/PlainDeviceData.h"

namespace {

using namespace qdrm::api;
using namespace qdrm::api::data;

constexpr int Polls = 3000;
constexpr std::size_t Ports = 8;

// One poll as the parsers write it: every block on its own, under its own lock.
void WritePoll(DeviceData& data, int poll) {
    const std::string text = std::to_string(poll);
    {
        IDataAccessorInstance<id> v(data.m_id);
        v->m_manufacturer = "Quendarium";
        v->m_model = "QH-" + text;
        v->m_serialNumber = "SN-" + text;
        v->m_operatingMode = 'm';
        v->m_valid = true;
    }
    {
        IDataAccessorInstance<bd> v(data.m_bd);
        v->m_portCount = Ports;
        v->m_nodes.assign(1, bd::Node{});
        v->m_nodes[0].m_type = bd::NodeType::Hub;
        v->m_nodes[0].m_id = poll;
        v->m_nodes[0].m_ports.assign(Ports, bd::Node{});
        // The hub node and its last port carry the same number, so a tree copied halfway through
        // this block would show two different ones.
        v->m_nodes[0].m_ports[Ports - 1].m_id = poll;
        v->m_nodeCount = v->m_nodes.size();
        v->m_valid = true;
    }
    {
        IDataAccessorInstance<settings> v(data.m_settings);
        // Polls 100, 200 and so on drop the map first, so the two calls below also get to start
        // from no map at all.
        if (poll % 100 == 0) v->Clear();
        v->Set("first", text);
        // Between the two calls the map holds mixed polls, such as first 5 and second 4; the lock
        // held here keeps copies from seeing that.
        v->Set("second", text);
        v->m_valid = true;
    }
    {
        IDataAccessorInstance<health> v(data.m_health);
        v->m_upSince = poll;
        v->m_5vOne.m_current = static_cast<float>(poll);
        v->m_temperature.m_current = static_cast<float>(poll);
        v->m_valid = true;
    }
    {
        IDataAccessorInstance<state> v(data.m_state);
        v->InitialiseSlots(Ports);
        for (std::size_t port = 1; port <= Ports; ++port) {
            // A new record per poll, filled before it is handed over: copies share records by
            // pointer, so writing to an old one would change copies already taken.
            auto record = std::make_shared<SlotConnectionState>();
            record->m_port = static_cast<std::int32_t>(port);
            record->m_milliAmps = poll;
            record->m_voltage10mv = poll;
            record->m_originalFlags = text;
            record->m_hasError = port == 1;
            v->SetSlotState(port, std::move(record));
        }
        v->SetPortErrorDetail(1, PortErrorOverCurrent);
        v->m_valid = true;
    }
    {
        IDataAccessorInstance<proxy_state> v(data.m_proxy_state);
        v->m_gates[1].m_milliAmps = poll;
        v->m_gates[1].m_transitionMilliAmps = poll;
        v->m_expectedGates = Ports;
        v->m_valid = true;
    }
}

// Every block of a copy must be one poll's, whatever mix of polls the blocks are.
void CheckCopy(const PlainDeviceData& copy) {
    // An unwritten block is passed over because substr(3) throws on a text shorter than the
    // prefix. For poll 42, "QH-42" and "SN-42" both leave "42".
    if (copy.id.m_valid) {
        EXPECT_EQ(copy.id.m_model.substr(3), copy.id.m_serialNumber.substr(3));
    }
    if (copy.bd.m_valid) {
        ASSERT_EQ(copy.bd.m_nodes.size(), 1u);
        EXPECT_EQ(copy.bd.m_nodes[0].m_ports.at(Ports - 1).m_id, copy.bd.m_nodes[0].m_id);
    }
    if (copy.settings.m_values) {
        const auto& values = *copy.settings.m_values;
        if (values.size() == 2) {
            EXPECT_EQ(values.at("first"), values.at("second"));
        }
    }
    EXPECT_EQ(copy.health.m_5vOne.m_current, copy.health.m_temperature.m_current);
    for (const auto& [port, record] : copy.state.GetSlotStates()) {
        if (!record) continue;
        EXPECT_EQ(record->m_milliAmps, record->m_voltage10mv);
        EXPECT_EQ(record->m_originalFlags, std::to_string(record->m_milliAmps));
    }
    const GateData gate = copy.proxy_state.GetGate(1);
    EXPECT_EQ(gate.m_milliAmps, gate.m_transitionMilliAmps);
}

TEST(HubStateConcurrency, ReadersCopyWhileAParserWrites) {
    qdrm::test::FakeDevice device;
    DeviceData& data = device.Data();
    std::atomic<bool> writing{true};
    std::atomic<int> copies{0};

    std::thread writer([&] {
        for (int poll = 1; poll <= Polls; ++poll) WritePoll(data, poll);
        writing = false;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            PlainDeviceData previous;
            std::shared_ptr<const settings::Values> heldMap;
            std::map<std::string, std::string> heldContent;
            // The body runs before the flag is looked at, so a reader that starts after the writer
            // has finished still makes one copy. The count of at least 3 below rests on this.
            do {
                PlainDeviceData copy;
                copy = data;
                CheckCopy(copy);
                if (r == 0) {
                    // A settings map once seen never changes afterwards.
                    if (heldMap) {
                        // heldContent has its own entries while heldMap shares the map, so a Set
                        // that wrote into the shared map would make the two differ.
                        EXPECT_EQ(*heldMap, heldContent);
                    }
                    heldMap = copy.settings.m_values;
                    if (heldMap) heldContent = *heldMap;
                } else if (r == 1) {
                    // Whole-map copies take the port-map lock alone.
                    IDataAccessorInstance<const state> unlocked(data.m_state, std::defer_lock);
                    for (const auto& [port, record] : unlocked->GetSlotStates()) {
                        if (record) {
                            EXPECT_EQ(record->m_milliAmps, record->m_voltage10mv);
                        }
                    }
                } else {
                    previous = copy;  // copies of copies share records safely
                    CheckCopy(previous);
                }
                ++copies;
            } while (writing);
        });
    }

    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_GE(copies.load(), 3);

    PlainDeviceData last;
    last = data;
    EXPECT_EQ(last.id.m_serialNumber, "SN-" + std::to_string(Polls));
    EXPECT_TRUE(last.state.IsValid());
    EXPECT_EQ(last.state.GetSlotState(1)->m_errorDetail, PortErrorOverCurrent);
    // Poll 3000 is one of those that clear the map, so this also shows that the entries set after
    // the clearing count.
    EXPECT_TRUE(last.settings.IsValid());
}

}  // namespace
