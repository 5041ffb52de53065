#pragma once
// An rf IDEAS card reader. It prints "RF IDeas>" as its prompt and each card's number as
// a line; while a card lies on it, the reader is asked every 100 ms ("rfid:qid") whether
// the card is still there, and answers "{%x,%u,%hx,%u;%llx}" (a status word whose bits
// 0x18 say present, and the card's id). Card present and card removed reach the RFID
// manager's card callbacks, on the thread that read the line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qdrmapi/rfid/RFIDReaderSerial.h"

namespace qdrm::lib {
class TimerHandleBase;
}

namespace qdrm::api {

class RFIDReaderSerial_RFIDeas : public RFIDReaderSerial,
                                 public std::enable_shared_from_this<RFIDReaderSerial_RFIDeas> {
public:
    static constexpr std::string_view kPrompt = "RF IDeas>";
    static constexpr std::string_view kQuery = "rfid:qid\r";
    static constexpr std::chrono::milliseconds kPresenceQueryDelay{100};

    // `queryDelay`: after each card line or reply that shows the card still there.
    explicit RFIDReaderSerial_RFIDeas(const char* portPath,
                                      const SimpleSerialTransport::Timing& timing = SimpleSerialTransport::Timing(),
                                      std::chrono::milliseconds queryDelay = kPresenceQueryDelay);
    ~RFIDReaderSerial_RFIDeas() override;

    std::string GetDescription() const override;
    RFIDCardStatus GetCardStatus() override;
    std::chrono::steady_clock::duration GetStatusAge() override;
    void OnSerialReceived(std::string_view line) override;

    // The card's number from a card line: hexadecimal after "0x", binary after "0b",
    // else decimal, up to the first character that is not a digit; 0 without one.
    static std::uint64_t ParseCardNumber(std::string_view text);

private:
    // Under m_mutex: the presence query follows in m_queryDelay.
    void StartCardPresentTimer();
    void CheckCardPresent();

    const std::chrono::milliseconds m_queryDelay;
    // Guards the rest; a reply and a query never interleave.
    std::mutex m_mutex;
    bool m_promptSeen = false;
    std::shared_ptr<lib::TimerHandleBase> m_cardPresentTimer;
    RFIDCardStatus m_cardStatus = RFIDCardStatus::None;
    std::chrono::steady_clock::time_point m_cardFirstSeen{};
    std::chrono::steady_clock::time_point m_lastData{};
    std::uint64_t m_cardID = 0;
};

}  // namespace qdrm::api
