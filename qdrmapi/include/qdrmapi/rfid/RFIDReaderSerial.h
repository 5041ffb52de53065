#pragma once
// A card reader on a serial port, kept open by a simple serial link; what the reader
// says is the make's own (a subclass reads it).
#include <string>

#include "qdrmapi/device/IDataTransportInterface.h"
#include "qdrmapi/rfid/RFIDReader.h"
#include "qdrmapi/serial/SimpleSerialTransport.h"

namespace qdrm::api {

class RFIDReaderSerial : public RFIDReader, public IDataTransportInterface {
public:
    static constexpr unsigned kBaudRate = 115200;

    // The link starts with StartLink.
    explicit RFIDReaderSerial(const char* portPath,
                              const SimpleSerialTransport::Timing& timing = SimpleSerialTransport::Timing());
    // Shuts the link down.
    ~RFIDReaderSerial() override;

    bool IsReady() override { return m_transport.IsReady(); }
    void Shutdown() override { m_transport.Shutdown(); }

    // The link reconnects by itself: its connection events change nothing here.
    void OnSerialConnected() override {}
    void OnSerialDisconnected(const boost::system::error_code&) override {}
    void OnSerialConnectFailed(const boost::system::error_code&) override {}

protected:
    // Starts connecting. The link's thread calls the reader's handlers from the first
    // line on: called once the reader is whole (and owned, where its handlers need that).
    void StartLink();

    const std::string m_portPath;
    SimpleSerialTransport m_transport;  // connects from StartLink on
};

}  // namespace qdrm::api
