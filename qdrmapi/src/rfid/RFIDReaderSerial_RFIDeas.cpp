/*
 * Turns the lines of a serial card reader into card events. Create builds the reader and starts
 * its link; each line then goes through the protocol under m_mutex, and an event is passed to the
 * manager's subscribers. While a card is present, a timer sends a query after a delay, and the
 * reader's answer arrives as another line, so the polling goes on until the card is gone.
 */
#include "qdrmapi/rfid/RFIDReaderSerial_RFIDeas.h"

#include <cstdio>

#include "LogSections.h"
#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

std::string HexDump(std::string_view line) {
    std::string out;
    char byte[4];
    for (const char c : line) {
        // The cast keeps bytes from 0x80 up from being sign-extended to eight digits. Four bytes
        // of buffer hold two digits, a space and the final zero: "A1" becomes "41 31 ".
        std::snprintf(byte, sizeof byte, "%02x ", static_cast<unsigned char>(c));
        out += byte;
    }
    return out;
}

}  // namespace

std::shared_ptr<RFIDReaderSerial_RFIDeas> RFIDReaderSerial_RFIDeas::Create(const char* portPath,
                                                                           const SimpleSerialTransport::Timing& timing,
                                                                           std::chrono::milliseconds queryDelay) {
    auto reader = std::make_shared<RFIDReaderSerial_RFIDeas>(Key(), portPath, timing, queryDelay);
    // Started only once a shared_ptr owns the reader: before that weak_from_this is empty, and a
    // timer set by an early line would never reach it.
    reader->StartLink();
    return reader;
}

RFIDReaderSerial_RFIDeas::RFIDReaderSerial_RFIDeas(Key, const char* portPath, const SimpleSerialTransport::Timing& timing,
                                                   std::chrono::milliseconds queryDelay)
    : RFIDReaderSerial(portPath, timing), m_queryDelay(queryDelay) {
    QDRM_LOG_DEBUG(kRFIDSection, "Created RFIDeas reader instance on %s", m_portPath.c_str());
}

RFIDReaderSerial_RFIDeas::~RFIDReaderSerial_RFIDeas() {
    QDRM_LOG_DEBUG(kRFIDSection, "Deleted RFIDeas reader instance on %s", m_portPath.c_str());
    // The link goes first, so that no line starts another query meanwhile.
    m_transport.Shutdown();
    // Declared before the lock and so destroyed after it: the timer handle is released with
    // m_mutex free.
    std::shared_ptr<lib::TimerHandleBase> timer;
    std::lock_guard lock(m_mutex);
    timer.swap(m_cardPresentTimer);
}

std::string RFIDReaderSerial_RFIDeas::GetDescription() const {
    return m_portPath.empty() ? "RFIDeas Serial (no serial)" : "RFIDeas Serial on " + m_portPath;
}

RFIDCardStatus RFIDReaderSerial_RFIDeas::GetCardStatus() {
    std::lock_guard lock(m_mutex);
    return m_protocol.GetCardStatus();
}

// Time since the last line of any kind, prompts and echoes included, not since the last card.
std::chrono::steady_clock::duration RFIDReaderSerial_RFIDeas::GetStatusAge() {
    std::lock_guard lock(m_mutex);
    return std::chrono::steady_clock::now() - m_lastData;
}

void RFIDReaderSerial_RFIDeas::OnSerialReceived(std::string_view line) {
    QDRM_LOG_DEBUG(kRFIDSection, "OnSerialReceived: %s %s", PrintableText(lib::LogQuote(line)).c_str(),
                   HexDump(line.substr(0, lib::kMaxLogQuote)).c_str());
    RFIDeasProtocol::Outcome outcome;
    {
        std::lock_guard lock(m_mutex);
        m_lastData = std::chrono::steady_clock::now();
        outcome = m_protocol.OnLine(line);
        if (outcome.m_queryAgain) StartCardPresentTimer();
    }
    // Subscribers hear of it outside the reader's lock; only this thread reports, so
    // the events of one reader keep their order.
    if (outcome.m_event == RFIDCardStatus::None) return;
    if (auto* manager = RFIDManager::Instance()) manager->m_cardCallbacks.Notify(outcome.m_card.c_str(), outcome.m_event);
}

// The caller holds m_mutex. A timer still waiting is moved rather than joined by a second, so
// several lines in quick succession lead to one query. Without a timer manager no query is sent.
void RFIDReaderSerial_RFIDeas::StartCardPresentTimer() {
    if (!lib::TimerManager::Instance()) return;
    if (m_cardPresentTimer && lib::TimerManager::RescheduleIfWaiting(m_cardPresentTimer, m_queryDelay)) return;
    // The timer holds only a weak reference, so it does not keep a removed reader alive and does
    // nothing if it fires afterwards.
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
    // Clears the member, so that the next line asking for a query adds a new timer instead of
    // rescheduling the one that has fired.
    done.swap(m_cardPresentTimer);
    boost::system::error_code ec;
    // A failed write leaves the reader waiting; the link reconnects by itself.
    m_transport.Write(kQuery, ec);
}

}  // namespace qdrm::api
