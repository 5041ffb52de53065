#pragma once
// An rf IDEAS card reader on its serial port (its lines are read by RFIDeasProtocol).
// While a card lies on it, the reader is asked 100 ms after each line that shows the
// card ("rfid:qid") whether it is still there. Card present and card removed reach the
// RFID manager's card callbacks, on the thread that read the line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qdrmapi/rfid/RFIDReaderSerial.h"
#include "qdrmapi/rfid/RFIDeasProtocol.h"

namespace qdrm::lib {
class TimerHandleBase;
}

namespace qdrm::api {

class RFIDReaderSerial_RFIDeas : public RFIDReaderSerial,
                                 public std::enable_shared_from_this<RFIDReaderSerial_RFIDeas> {
    // Only Create makes readers.
    class Key {
        Key() = default;
        friend class RFIDReaderSerial_RFIDeas;
    };

public:
    static constexpr std::string_view kQuery = "rfid:qid\r";
    static constexpr std::chrono::milliseconds kPresenceQueryDelay{100};

    // A reader whose link starts connecting at once, once the reader is whole and owned
    // (the link's thread takes shared pointers to it). `queryDelay`: after each card line
    // or reply that shows the card still there.
    static std::shared_ptr<RFIDReaderSerial_RFIDeas> Create(
        const char* portPath, const SimpleSerialTransport::Timing& timing = SimpleSerialTransport::Timing(),
        std::chrono::milliseconds queryDelay = kPresenceQueryDelay);
    RFIDReaderSerial_RFIDeas(Key, const char* portPath, const SimpleSerialTransport::Timing& timing,
                             std::chrono::milliseconds queryDelay);
    ~RFIDReaderSerial_RFIDeas() override;

    std::string GetDescription() const override;
    RFIDCardStatus GetCardStatus() override;
    std::chrono::steady_clock::duration GetStatusAge() override;
    void OnSerialReceived(std::string_view line) override;

private:
    // Under m_mutex: the presence query follows in m_queryDelay.
    void StartCardPresentTimer();
    void CheckCardPresent();

    const std::chrono::milliseconds m_queryDelay;
    // Guards the rest; a reply and a query never interleave.
    std::mutex m_mutex;
    RFIDeasProtocol m_protocol;
    std::shared_ptr<lib::TimerHandleBase> m_cardPresentTimer;
    std::chrono::steady_clock::time_point m_lastData{};
};

}  // namespace qdrm::api
