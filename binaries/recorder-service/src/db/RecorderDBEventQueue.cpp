// The event queue: device and card events stamped as they came and written in order by
// the event writer, a thread of the database's own, so that whoever hands one in never
// waits for the database (another process's lock, a full disk); and the stop, which gives
// that writer one bounded wait in all.
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "DataStorage_protobuf.pb.h"
#include "EventLosses.h"
#include "SamplesTaken.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm {

std::uint64_t RecorderDB::Queue(QueuedEvent event) {
    std::uint64_t sequence = 0;
    std::optional<QueuedEvent> dropped;
    {
        std::lock_guard queue(m_queueMutex);
        if (m_queue.size() >= kMaxPendingEvents) {
            // The oldest goes, but neither the one being written nor the reconciliation,
            // which stands for every device the start found.
            auto victim = m_queue.begin();
            while (std::next(victim) != m_queue.end() &&
                   (victim->m_sequence == m_inWriting || victim->m_discovered))
                ++victim;
            dropped = std::move(*victim);
            m_queue.erase(victim);
            MarkLost(*dropped);
        }
        event.m_sequence = sequence = ++m_lastSequence;
        m_queue.push_back(std::move(event));
    }
    m_queueChanged.notify_one();
    if (dropped) CountLost(*dropped, recorderdb::Loss::QueueCap);
    return sequence;
}

void RecorderDB::MarkLost(const QueuedEvent& event) {
    if (event.m_device && std::string_view(event.m_name) == "usb-device-attached") MarkAttachLost(event.m_device->m_serial());
}

void RecorderDB::CountLost(const QueuedEvent& event, recorderdb::Loss kind) {
    m_losses->Lost(kind, event.m_name,
                   "the " + std::string(event.m_name) + " of " + std::to_string(event.m_time) + " is lost");
}

void RecorderDB::MarkAttachLost(const std::string& serial) {
    if (m_attachLost.size() >= kMaxPendingEvents) m_attachLost.erase(m_attachLost.begin());
    m_attachLost.insert(serial);
}

bool RecorderDB::WriteQueue(std::uint64_t watched, EventWrite* outcome) {
    WriteLock lock(*this);
    for (;;) {
        QueuedEvent event;
        {
            std::lock_guard queue(m_queueMutex);
            if (m_queue.empty()) return true;
            event = m_queue.front();
            m_inWriting = event.m_sequence;
        }
        const EventWrite written = event.m_discovered ? WriteReconciliation(event)
                                   : event.m_device   ? WriteDeviceEvent(event, nullptr)
                                                      : WriteCardEvent(event, nullptr);
        {
            std::lock_guard queue(m_queueMutex);
            m_inWriting = 0;
            if (written == EventWrite::Later) return false;
            if (outcome && event.m_sequence == watched) *outcome = written;
            // Waiting would not mend it: it goes, counted.
            if (written == EventWrite::Failed) MarkLost(event);
            if (!m_queue.empty() && m_queue.front().m_sequence == event.m_sequence) m_queue.pop_front();
        }
        if (written == EventWrite::Failed) CountLost(event, recorderdb::Loss::FailedForGood);
    }
}

bool RecorderDB::RecordNow(QueuedEvent event) {
    WriteLock lock(*this);
    EventWrite outcome = EventWrite::Later;
    WriteQueue(Queue(std::move(event)), &outcome);
    return outcome == EventWrite::Written;
}

void RecorderDB::WritePendingEvents() { WriteQueue(0, nullptr); }

void RecorderDB::RunEventWriter() {
    const lib::ThreadNameScope named("RecorderEvents");
    lib::CrashHandler::InitThread();
    std::unique_lock queue(m_queueMutex);
    while (!m_writerEnds) {
        if (m_queue.empty() && !m_fileCheckAsked) {
            m_queueChanged.wait(queue);
            continue;
        }
        const bool checkFile = std::exchange(m_fileCheckAsked, false);
        queue.unlock();
        if (checkFile) EnsureFile();
        const bool written = WriteQueue(0, nullptr);
        queue.lock();
        // Behind a lock or on a full disk: tried again after a pause, not at every event
        // that comes meanwhile.
        if (!written) m_queueChanged.wait_for(queue, kEventRetryPause, [this] { return m_writerEnds; });
    }
}

void RecorderDB::StopEventWriter() {
    {
        std::lock_guard queue(m_queueMutex);
        m_writerEnds = true;
    }
    m_queueChanged.notify_all();
    if (m_eventWriter.joinable()) m_eventWriter.join();
}

void RecorderDB::WritePendingEventsAtStop() {
    BeginStop();
    // Its write under way ends by the stop's deadline at the latest.
    StopEventWriter();
    WriteLock lock(*this);
    // As before every write, also when nothing waits: a file removed is made again with
    // the history the connections hold, which goes with them.
    EnsureFile();
    WriteQueue(0, nullptr);
    LogLostEvents();
}

void RecorderDB::LogLostEvents() {
    // Told once, whoever stops first (the recorder's stop, the database's close).
    if (m_lossesTold.exchange(true)) return;
    std::deque<QueuedEvent> unwritten;
    {
        std::lock_guard queue(m_queueMutex);
        unwritten.swap(m_queue);
    }
    for (const QueuedEvent& event : unwritten) CountLost(event, recorderdb::Loss::LeftAtStop);
    for (std::size_t kept = 0; kept < m_unplacedAttaches.size(); ++kept)
        m_losses->Lost(recorderdb::Loss::NeverPlaced, "usb-device-attached", {});
    m_unplacedAttaches.clear();
    m_losses->LogTotals();
    m_samplesTaken->LogTotals();
}

}  // namespace qdrm
