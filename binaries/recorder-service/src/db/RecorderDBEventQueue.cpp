// The event queue: device and card events stamped as they came and written in order by
// the event writer, a thread of the database's own, so that whoever hands one in never
// waits for the database (another process's lock, a full disk); and the stop, which gives
// that writer one bounded wait in all.
#include <map>
#include <string>

#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm {

std::uint64_t RecorderDB::Queue(QueuedEvent event) {
    std::uint64_t sequence = 0;
    {
        std::lock_guard queue(m_queueMutex);
        if (m_queue.size() == kMaxPendingEvents) {
            m_writeFault.Occurred("The database could not be written for too long: the event %s of %lld is dropped",
                                  m_queue.front().m_name, static_cast<long long>(m_queue.front().m_time));
            m_queue.pop_front();
        }
        event.m_sequence = sequence = ++m_lastSequence;
        m_queue.push_back(std::move(event));
    }
    m_queueChanged.notify_one();
    return sequence;
}

bool RecorderDB::WriteQueue(std::uint64_t watched, EventWrite* outcome) {
    WriteLock lock(*this);
    for (;;) {
        QueuedEvent event;
        {
            std::lock_guard queue(m_queueMutex);
            if (m_queue.empty()) return true;
            event = m_queue.front();
        }
        const EventWrite written = event.m_device ? WriteDeviceEvent(event, nullptr) : WriteCardEvent(event, nullptr);
        if (written == EventWrite::Later) return false;
        if (outcome && event.m_sequence == watched) *outcome = written;
        std::lock_guard queue(m_queueMutex);
        // Unless the queue's cap dropped it meanwhile.
        if (!m_queue.empty() && m_queue.front().m_sequence == event.m_sequence) m_queue.pop_front();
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
        if (m_queue.empty()) {
            m_queueChanged.wait(queue);
            continue;
        }
        queue.unlock();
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
    WriteQueue(0, nullptr);
    LogLostEvents();
}

void RecorderDB::LogLostEvents() {
    std::deque<QueuedEvent> unwritten;
    {
        std::lock_guard queue(m_queueMutex);
        unwritten.swap(m_queue);
    }
    if (unwritten.empty() && m_unplacedAttaches.empty()) return;
    // Kinds and counts alone: the events' devices and cards stay out of the log.
    std::map<std::string_view, std::size_t> kinds;
    for (const QueuedEvent& event : unwritten) ++kinds[event.m_name];
    std::string reasons;
    if (!unwritten.empty()) {
        std::string counts;
        for (const auto& [name, count] : kinds)
            counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + std::string(name);
        reasons = ", the database could not be written (" + counts + ")";
    }
    if (!m_unplacedAttaches.empty())
        reasons += (reasons.empty() ? ", " : "; ") + std::string("no collection found their devices on a hub's port (") +
                   std::to_string(m_unplacedAttaches.size()) + " usb-device-attached)";
    QDRM_LOG_ERROR("RecorderDB: %zu events lost at the stop%s", unwritten.size() + m_unplacedAttaches.size(),
                   reasons.c_str());
    m_unplacedAttaches.clear();
}

}  // namespace qdrm
