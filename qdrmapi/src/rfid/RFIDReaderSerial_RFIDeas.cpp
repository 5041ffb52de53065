#include "qdrmapi/rfid/RFIDReaderSerial_RFIDeas.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TextEscapes.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::api {

namespace {

constexpr const char* kSection = "api.rfid";
// The status word's bits that say the card is still on the reader.
constexpr unsigned kPresentBits = 0x18;

void Report(const std::string& card, RFIDCardStatus status) {
    if (auto* manager = RFIDManager::Instance()) manager->m_cardCallbacks.Notify(card.c_str(), status);
}

std::string HexDump(std::string_view line) {
    std::string out;
    char byte[4];
    for (const char c : line) {
        std::snprintf(byte, sizeof byte, "%02x ", static_cast<unsigned char>(c));
        out += byte;
    }
    return out;
}

}  // namespace

RFIDReaderSerial_RFIDeas::RFIDReaderSerial_RFIDeas(const char* portPath, const SimpleSerialTransport::Timing& timing,
                                                   std::chrono::milliseconds queryDelay)
    : RFIDReaderSerial(portPath, timing), m_queryDelay(queryDelay) {
    QDRM_LOG_DEBUG(kSection, "Created RFIDeas reader instance on %s", m_portPath.c_str());
}

RFIDReaderSerial_RFIDeas::~RFIDReaderSerial_RFIDeas() {
    QDRM_LOG_DEBUG(kSection, "Deleted RFIDeas reader instance on %s", m_portPath.c_str());
    // The link goes first, so that no line starts another query meanwhile.
    m_transport.Shutdown();
    std::shared_ptr<lib::TimerHandleBase> timer;
    std::lock_guard lock(m_mutex);
    timer.swap(m_cardPresentTimer);
}

std::string RFIDReaderSerial_RFIDeas::GetDescription() const {
    return m_portPath.empty() ? "RFIDeas Serial (no serial)" : "RFIDeas Serial on " + m_portPath;
}

RFIDCardStatus RFIDReaderSerial_RFIDeas::GetCardStatus() {
    std::lock_guard lock(m_mutex);
    return m_cardStatus;
}

std::chrono::steady_clock::duration RFIDReaderSerial_RFIDeas::GetStatusAge() {
    std::lock_guard lock(m_mutex);
    return std::chrono::steady_clock::now() - m_lastData;
}

std::uint64_t RFIDReaderSerial_RFIDeas::ParseCardNumber(std::string_view text) {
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

void RFIDReaderSerial_RFIDeas::OnSerialReceived(std::string_view line) {
    QDRM_LOG_DEBUG(kSection, "OnSerialReceived: %s %s", EscapedString(line).c_str(), HexDump(line).c_str());
    std::string card;
    RFIDCardStatus event = RFIDCardStatus::None;
    {
        std::lock_guard lock(m_mutex);
        m_lastData = std::chrono::steady_clock::now();
        if (line.size() >= kPrompt.size() && line.substr(0, kPrompt.size()) == kPrompt) {
            m_promptSeen = true;
            line.remove_prefix(kPrompt.size());
        }
        // The reader's echo of the presence query.
        if (line.size() >= 5 && line.substr(0, 5) == "rfid:") return;
        if (!line.empty() && line.front() == '{') {
            const std::string reply(line);
            unsigned first = 0, second = 0, fourth = 0;
            unsigned short status = 0;
            unsigned long long id = 0;
            const int fields = std::sscanf(reply.c_str(), "{%x,%u,%hx,%u;%llx}", &first, &second, &status, &fourth, &id);
            const bool removed = fields == 5 ? (status & kPresentBits) == 0 && m_cardStatus == RFIDCardStatus::Present &&
                                                   id == m_cardID
                                             : m_cardID != 0;
            if (fields == 5 && (status & kPresentBits) != 0 && id == m_cardID) m_cardStatus = RFIDCardStatus::Present;
            if (removed) {
                card = std::to_string(m_cardID);
                m_cardID = 0;
                m_cardStatus = RFIDCardStatus::Removed;
                event = RFIDCardStatus::Removed;
            }
            if (m_cardStatus == RFIDCardStatus::Present) StartCardPresentTimer();
        } else if (!line.empty() && m_promptSeen) {
            m_cardID = ParseCardNumber(line);
            m_cardStatus = RFIDCardStatus::Present;
            m_cardFirstSeen = m_lastData;
            card.assign(line);
            event = RFIDCardStatus::Present;
            StartCardPresentTimer();
        }
    }
    // Subscribers hear of it outside the reader's lock; only this thread reports, so
    // the events of one reader keep their order.
    if (event != RFIDCardStatus::None) Report(card, event);
}

void RFIDReaderSerial_RFIDeas::StartCardPresentTimer() {
    if (!lib::TimerManager::Instance()) return;
    if (m_cardPresentTimer && lib::TimerManager::Reschedule(m_cardPresentTimer, m_queryDelay)) return;
    std::weak_ptr<RFIDReaderSerial_RFIDeas> weak = weak_from_this();
    m_cardPresentTimer = lib::TimerManager::Add(
        m_queryDelay,
        [weak] {
            if (auto self = weak.lock()) self->CheckCardPresent();
        },
        "CheckCardPresent");
}

void RFIDReaderSerial_RFIDeas::CheckCardPresent() {
    std::shared_ptr<lib::TimerHandleBase> done;
    std::lock_guard lock(m_mutex);
    done.swap(m_cardPresentTimer);
    boost::system::error_code ec;
    // A failed write leaves the reader waiting; the link reconnects by itself.
    m_transport.Write(kQuery, ec);
}

}  // namespace qdrm::api
