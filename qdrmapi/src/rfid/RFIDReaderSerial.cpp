#include "qdrmapi/rfid/RFIDReaderSerial.h"

namespace qdrm::api {

RFIDReaderSerial::RFIDReaderSerial(const char* portPath, const SimpleSerialTransport::Timing& timing)
    : m_portPath(portPath ? portPath : ""), m_timing(timing) {}

RFIDReaderSerial::~RFIDReaderSerial() { Shutdown(); }

void RFIDReaderSerial::StartLink() {
    if (!m_transport) m_transport.emplace(*this, m_portPath.c_str(), kBaudRate, m_timing);
}

}  // namespace qdrm::api
