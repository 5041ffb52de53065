#pragma once
// What an rf IDEAS reader's lines mean: its prompt "RF IDeas>" (removed from the front of
// a line), a card's number as a line once the prompt was seen, the echo of the presence
// query, and the query's reply "{%x,%u,%hx,%u;%llx}", whose status word has the bits 0x18
// while the card is still there. No input or output of its own: the reader feeds it lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmapi/rfid/RFIDCardStatus.h"

namespace qdrm::api {

class RFIDeasProtocol {
public:
    static constexpr std::string_view kPrompt = "RF IDeas>";

    struct Outcome {
        // Present or Removed when a card came or went; None otherwise.
        RFIDCardStatus m_event = RFIDCardStatus::None;
        // The card's text: as the reader printed it when it came, its number in decimal
        // when it went.
        std::string m_card;
        // Ask the reader again whether the card is still there.
        bool m_queryAgain = false;
    };

    Outcome OnLine(std::string_view line);

    RFIDCardStatus GetCardStatus() const noexcept { return m_cardStatus; }
    std::uint64_t GetCardID() const noexcept { return m_cardID; }

    // The card's number from a card line: hexadecimal after "0x", binary after "0b",
    // else decimal, up to the first character that is not a digit; 0 without one.
    static std::uint64_t ParseCardNumber(std::string_view text);

private:
    Outcome OnReply(std::string_view reply);

    bool m_promptSeen = false;
    RFIDCardStatus m_cardStatus = RFIDCardStatus::None;
    std::uint64_t m_cardID = 0;
};

}  // namespace qdrm::api
