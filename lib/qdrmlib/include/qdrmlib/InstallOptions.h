#pragma once
// The install options of a program, taken from its command line.
#include <cstdint>

namespace qdrm::service {

struct InstallOptions {
    bool m_install = false;
    bool m_remove = false;
    bool m_listen = false;
    std::uint16_t m_port = 0;
    std::uint16_t m_defaultPort = 0;
    std::uint16_t m_apiPort = 0;
    std::uint16_t m_defaultApiPort = 0;
    std::uint16_t m_telnetPort = 0;
    std::uint16_t m_defaultTelnetPort = 0;
};

}  // namespace qdrm::service
