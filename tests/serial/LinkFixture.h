#pragma once
// A serial link to a simulated hub, with an owner that records what the link reports.
#include <memory>

#include "RecordingOwner.h"
#include "hubsim/HubSimulator.h"
#include "qdrmapi/device/SerialTransport.h"

namespace qdrm::test {

// The link's own pauses, with a shorter wait after Ctrl-C so that tests stay quick.
inline api::SerialTransportTiming TestTiming() {
    api::SerialTransportTiming timing;
    timing.m_afterCtrlC = std::chrono::milliseconds(300);
    return timing;
}

// The owner is a RecordingOwner or a test's own kind of it.
template <typename Owner = RecordingOwner>
struct BasicLink {
    explicit BasicLink(hubsim::HubModel model = hubsim::MakeHubModel("Velquor8S", "SIM00001"),
                       const api::SerialTransportTiming& timing = TestTiming())
        : m_sim(std::move(model)),
          m_descriptor(common::ConnectionDescriptor::Type::Serial, m_sim.SlavePath()),
          m_owner(m_descriptor),
          m_transport(std::make_unique<api::SerialTransport>(m_owner, m_descriptor, timing)) {}
    ~BasicLink() {
        m_transport->Shutdown();
        m_transport.reset();
    }

    hubsim::HubSimulator m_sim;
    common::ConnectionDescriptor m_descriptor;
    Owner m_owner;
    std::unique_ptr<api::SerialTransport> m_transport;
};
using Link = BasicLink<>;

}  // namespace qdrm::test
