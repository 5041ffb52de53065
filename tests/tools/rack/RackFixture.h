#pragma once
// The registry fixture of a simulated rack: controllers of 15 root ports each, one hub
// per port, each hub with its control serial device whose serial port is the
// simulator's pseudo-terminal. A hub that is unplugged leaves its port empty.
#include <string>
#include <vector>

namespace qdrm::rack {

struct RackHub {
    std::string m_model;
    std::string m_serialNumber;
    std::string m_port;  // the pseudo-terminal
    bool m_plugged = true;
};

// The fixture text for the hubs, in the format of tests/usbtree/fixtures/README.md.
std::string MakeRackFixture(const std::vector<RackHub>& hubs);
// The USB location of hub `index`'s own node.
unsigned RackHubLocation(std::size_t index);

}  // namespace qdrm::rack
