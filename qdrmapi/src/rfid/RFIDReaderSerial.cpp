/*
 * Ties a reader to its serial link, built unstarted so that no data reaches a half-built object;
 * StartLink starts it.
 */
#include "qdrmapi/rfid/RFIDReaderSerial.h"

namespace qdrm::api {

RFIDReaderSerial::RFIDReaderSerial(const char* portPath, const SimpleSerialTransport::Timing& timing)
    : m_portPath(portPath ? portPath : ""), m_transport(*this, m_portPath.c_str(), kBaudRate, timing, false) {}

RFIDReaderSerial::~RFIDReaderSerial() { m_transport.Shutdown(); }

void RFIDReaderSerial::StartLink() { m_transport.Start(); }

}  // namespace qdrm::api
