#include "qdrmapi/rfid/RFIDeasProtocol.h"

#include <cstdio>
#include <cstdlib>

namespace qdrm::api {

namespace {
// The status word's bits that say the card is still on the reader.
constexpr unsigned kPresentBits = 0x18;
}  // namespace

std::uint64_t RFIDeasProtocol::ParseCardNumber(std::string_view text) {
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b')) {
        base = text[1] == 'x' ? 16 : 2;
        text.remove_prefix(2);
    }
    const std::string digits(text);
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, base);
    return end == digits.c_str() ? 0 : value;
}

RFIDeasProtocol::Outcome RFIDeasProtocol::OnLine(std::string_view line) {
    if (line.substr(0, kPrompt.size()) == kPrompt) {
        m_promptSeen = true;
        line.remove_prefix(kPrompt.size());
    }
    // The reader's echo of the presence query.
    if (line.substr(0, 5) == "rfid:") return {};
    if (!line.empty() && line.front() == '{') return OnReply(line);
    // Anything before the reader's first prompt is no card.
    if (line.empty() || !m_promptSeen) return {};
    m_cardID = ParseCardNumber(line);
    m_cardStatus = RFIDCardStatus::Present;
    return {RFIDCardStatus::Present, std::string(line), true};
}

RFIDeasProtocol::Outcome RFIDeasProtocol::OnReply(std::string_view reply) {
    const std::string text(reply);
    unsigned first = 0, second = 0, fourth = 0;
    unsigned short status = 0;
    unsigned long long id = 0;
    const int fields = std::sscanf(text.c_str(), "{%x,%u,%hx,%u;%llx}", &first, &second, &status, &fourth, &id);
    // Only a reply about the card on the reader counts: a "present" status with no card read
    // (or another card's number) must not make one up that could later be reported gone.
    const bool onReader = m_cardStatus == RFIDCardStatus::Present;
    bool removed = false;
    if (fields == 5)
        removed = onReader && id == m_cardID && (status & kPresentBits) == 0;
    else
        // A reply that cannot be read says the card can no longer be.
        removed = onReader;
    Outcome outcome;
    if (removed) {
        outcome.m_event = RFIDCardStatus::Removed;
        outcome.m_card = std::to_string(m_cardID);
        m_cardID = 0;
        m_cardStatus = RFIDCardStatus::Removed;
    }
    outcome.m_queryAgain = m_cardStatus == RFIDCardStatus::Present;
    return outcome;
}

}  // namespace qdrm::api
